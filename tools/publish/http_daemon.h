#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace jorv::publish {

// One request as the daemon hands it to its handler and, once answered, to its log.
class THttpRequest {
 public:
  THttpRequest(MHD_Connection* connection, std::string method, std::string path, std::string peer)
      : connection_(connection),
        Method(std::move(method)),
        Path(std::move(path)),
        Peer(std::move(peer)) {}

  // The first header of that name, letter case ignored.
  std::optional<std::string> Header(const char* name) const;

 private:
  MHD_Connection* connection_;

 public:
  const std::string Method;
  const std::string Path;  // percent-decoded, without the query
  const std::string Peer;  // the client's address
};

// What the handler answers: a status, headers and a body, which is either Body or
// bytes [First, First + Length) of the open file Fd, which Owner keeps open while
// they go out.
struct THttpAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Fd = -1;
  std::int64_t First = 0;
  std::int64_t Length = 0;
  std::shared_ptr<const void> Owner;
};

// What the daemon allows a client. The request deadline is what keeps slow clients
// from holding the server: a request's headers must be in within it, counted from the
// connection's start or the end of its previous answer, or the connection is closed;
// a GET or HEAD with a body is answered 413 at once, its body never read. Above the header
// room a request gets 431 (or 414 for its first line).
struct THttpLimits {
  std::chrono::milliseconds RequestDeadline{std::chrono::seconds(10)};
  std::chrono::seconds Idle{60};   // no byte moved while answering: closed
  unsigned MaxConnections = 1000;  // more wait in the listen queue
  std::size_t HeaderRoom = 32 * 1024;
  unsigned Threads = 2;  // each serves many connections with epoll
};

// TLS with this certificate chain and key, both PEM text.
struct THttpTls {
  std::string Certificate;
  std::string Key;
};

// An HTTP/1.1 server (libmicrohttpd, event-driven) on a listening socket: every GET
// and HEAD goes to the handler on one of the daemon's threads; other methods get 405.
// Each answered request is handed to the log when it ends, with its status and the
// body bytes that went out.
class THttpDaemon {
 public:
  using THandler = std::function<THttpAnswer(const THttpRequest&)>;
  using TLog = std::function<void(const THttpRequest&, int status, std::uint64_t bytes)>;

  // Serves on listenFd (listening, owned from now on) until destroyed. Throws Error
  // when the daemon cannot start, naming the certificate when TLS is asked for.
  THttpDaemon(int listenFd, const THttpLimits& limits, const std::optional<THttpTls>& tls,
              THandler handler, TLog log);
  ~THttpDaemon();
  THttpDaemon(const THttpDaemon&) = delete;
  THttpDaemon& operator=(const THttpDaemon&) = delete;

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

// A listening TCP socket on address and port (0: a free one), SO_REUSEPORT when
// reusePort; returns it and the port. Throws Error saying why not, a port in use
// named so.
std::pair<int, int> ListenOn(const std::string& address, int port, bool reusePort);

}  // namespace jorv::publish
