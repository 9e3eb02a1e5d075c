/*
 * Serves HTTP through libmicrohttpd, passing each GET and HEAD to a handler and logging every
 * answered request, and separately opens the listening socket it serves on. The THttpDaemon
 * constructor hands that socket and the static callbacks of TState to the daemon. Access creates a
 * TExchange for each request, refuses other methods and any request with a body, calls the handler
 * and queues its answer through Queue; Completed then logs the exchange and frees it.
 * NotifyConnection keeps a TConnection for each socket in a shared set, which a keeper thread
 * scans every 200 ms under ConnectionsMutex to shut sockets whose next headers are late.
 */
#include "tools/publish/http_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/errors.h"
#include "common/owned_fd.h"

namespace jorv::publish {

namespace {

using TClock = std::chrono::steady_clock;

// "%41" is "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string PercentDecoded(std::string_view raw) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both following characters must exist and be hexadecimal, so "a%2Fb" becomes "a/b" while
    // "%zz" or a final "%4" is copied as it is.
    if (raw[i] == '%' && i + 2 < raw.size() && digit(raw[i + 1]) >= 0 && digit(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(digit(raw[i + 1]) * 16 + digit(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  return decoded;
}

std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // "-" stands for the peer when there is no address or its family is neither IPv4 nor IPv6.
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// A connection as the deadline keeper sees it.
struct TConnection {
  // Stays -1 when the daemon reports no socket; such a connection is never entered in the set the
  // keeper scans.
  int Fd = -1;
  bool Answering = false;       // its request is past its headers
  TClock::time_point Deadline;  // for the next request's headers, unless Answering
  // Set once the socket is shut down, so later passes of the keeper do not shut it again.
  bool Cut = false;
};

// One request from its headers to the end of its answer.
struct TExchange {
  THttpRequest Request;
  // Stays 0 until an answer is queued: Access uses it to see that a request was already answered,
  // and Completed logs only exchanges with a nonzero Status.
  int Status = 0;
  // Shared with TFileBody, so the bytes counted while the file goes out still reach Completed
  // after the daemon has freed the body.
  std::shared_ptr<std::atomic<std::uint64_t>> BytesSent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A file body on its way out; freed by the daemon with its response.
struct TFileBody {
  int Fd;
  std::int64_t First;
  std::int64_t Length;
  // Holds whatever keeps Fd open; it is released when the daemon frees the body.
  std::shared_ptr<const void> Owner;
  std::shared_ptr<std::atomic<std::uint64_t>> BytesSent;
};

// position counts from the start of the body, so the read is at First + position and never goes
// past Length: with Length 100, position 96 and room 65536, it reads 4 bytes. An error, or an end
// of file before Length, ends the response with an error.
ssize_t ReadFileBody(void* cls, std::uint64_t position, char* buffer, std::size_t room) {
  auto* body = static_cast<TFileBody*>(cls);
  const auto left = static_cast<std::uint64_t>(body->Length) - position;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
  const ssize_t read =
      ::pread(body->Fd, buffer, wanted,
              static_cast<off_t>(body->First + static_cast<std::int64_t>(position)));
  if (read <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  // Only bytes actually read count toward the size that is logged.
  body->BytesSent->fetch_add(static_cast<std::uint64_t>(read));
  return read;
}

// The daemon calls this when it destroys the response, which drops the body's hold on Owner.
void FreeFileBody(void* cls) { delete static_cast<TFileBody*>(cls); }

// Returns the length unchanged, so the daemon leaves escapes in the URL and PercentDecoded decodes
// them once.
std::size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

}  // namespace

// Every daemon thread reaches this state through the cls pointer. Limits, Handler and Log are set
// before the daemon starts and are only read afterwards.
struct THttpDaemon::TState {
  THttpLimits Limits;
  THandler Handler;
  TLog Log;
  MHD_Daemon* Daemon = nullptr;

  // Guards Connections and the Answering, Deadline and Cut fields of each TConnection.
  std::mutex ConnectionsMutex;
  std::unordered_set<TConnection*> Connections;
  // With KeeperWake and Stopping, lets the destructor wake the keeper at once instead of waiting
  // out its 200 ms.
  std::mutex KeeperMutex;
  std::condition_variable KeeperWake;
  bool Stopping = false;
  std::thread Keeper;

  TConnection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // socket_context is the pointer that NotifyConnection stored in *context when the connection
    // started.
    return info == nullptr ? nullptr : static_cast<TConnection*>(info->socket_context);
  }

  void SetAnswering(MHD_Connection* connection, bool answering) {
    TConnection* state = ConnectionOf(connection);
    if (state == nullptr) return;
    const std::lock_guard lock(ConnectionsMutex);
    state->Answering = answering;
    // The deadline restarts at the end of each answer, so the next request's headers get the full
    // RequestDeadline, 10 s by default.
    if (!answering) state->Deadline = TClock::now() + Limits.RequestDeadline;
  }

  // Closes, by shutting their sockets down, the connections past their deadline; the
  // daemon then sees them end. The socket stays open until the daemon's close
  // notification, which takes the same lock, so no other socket is ever shut.
  void KeepDeadlines() {
    std::unique_lock wait(KeeperMutex);
    while (!Stopping) {
      // Wakes on a timeout or a notification; a spurious wake only runs one more scan. A deadline
      // is noticed at most about 200 ms late.
      KeeperWake.wait_for(wait, std::chrono::milliseconds(200));
      const TClock::time_point now = TClock::now();
      // Taken while KeeperMutex is held; the daemon's callbacks take only ConnectionsMutex, so the
      // two locks are never taken in the opposite order.
      const std::lock_guard lock(ConnectionsMutex);
      for (TConnection* connection : Connections) {
        if (!connection->Answering && !connection->Cut && now >= connection->Deadline) {
          ::shutdown(connection->Fd, SHUT_RDWR);
          connection->Cut = true;
        }
      }
    }
  }

  static void NotifyConnection(void* cls, MHD_Connection* connection, void** context,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<TState*>(cls);
    // On start, a TConnection is created with a deadline counted from now; any other code ends the
    // connection and frees it.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* state = new TConnection{info == nullptr ? -1 : info->connect_fd, false,
                                    TClock::now() + self->Limits.RequestDeadline, false};
      *context = state;
      const std::lock_guard lock(self->ConnectionsMutex);
      // A connection without a socket still gets its TConnection in *context, freed on close, but
      // stays out of the set.
      if (state->Fd >= 0) self->Connections.insert(state);
      return;
    }
    auto* state = static_cast<TConnection*>(*context);
    if (state == nullptr) return;
    {
      const std::lock_guard lock(self->ConnectionsMutex);
      // Removed under the lock before it is deleted, so a scan of the keeper never reaches a freed
      // TConnection.
      self->Connections.erase(state);
    }
    delete state;
    *context = nullptr;
  }

  // Called on a request's headers, then again once its body is in. Only a request
  // without a body is answered, on the second call, which keeps the connection for the
  // next request; others are answered on their headers and the connection closes after
  // the answer, its body never read.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t* uploadSize,
                           void** requestContext) {
    auto* self = static_cast<TState*>(cls);
    auto* exchange = static_cast<TExchange*>(*requestContext);
    // The first call, on the headers, finds no exchange yet.
    if (exchange == nullptr) {
      // While answering, the keeper's deadline is off for this connection, and the daemon's Idle
      // timeout applies instead.
      self->SetAnswering(connection, true);
      exchange =
          new TExchange{THttpRequest(connection, method, PercentDecoded(url), PeerOf(connection))};
      *requestContext = exchange;
      const std::string_view verb = method;
      // The method is compared exactly, so only "GET" and "HEAD" get past this check.
      if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        THttpAnswer answer;
        answer.Status = MHD_HTTP_METHOD_NOT_ALLOWED;
        answer.Headers = {{"Allow", "GET, HEAD"}};
        // Queued on the headers, which sets Status, so later calls for this request only return.
        return Queue(connection, *exchange, answer);
      }
      if (HasBody(exchange->Request)) {
        THttpAnswer answer;
        answer.Status = MHD_HTTP_CONTENT_TOO_LARGE;
        return Queue(connection, *exchange, answer);
      }
      // Returning MHD_YES without queuing lets the daemon finish the request and call again.
      return MHD_YES;
    }
    // Any upload data passed in is marked consumed by zeroing its size, and a request already
    // answered is not answered again.
    if (*uploadSize != 0 || exchange->Status != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    THttpAnswer answer;
    try {
      answer = self->Handler(exchange->Request);
    } catch (const std::exception&) {
      answer = THttpAnswer{};
      answer.Status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    return Queue(connection, *exchange, answer);
  }

  static bool HasBody(const THttpRequest& request) {
    const std::optional<std::string> length = request.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Any Transfer-Encoding counts as a body. A Content-Length counts unless it is exactly "0", so
    // "12" counts and "0" does not.
    return request.Header(MHD_HTTP_HEADER_TRANSFER_ENCODING).has_value() ||
           (length && *length != "0");
  }

  static MHD_Result Queue(MHD_Connection* connection, TExchange& exchange,
                          const THttpAnswer& answer) {
    const bool head = exchange.Request.Method == MHD_HTTP_METHOD_HEAD;
    MHD_Response* response = nullptr;
    // A file is streamed only for a valid Fd and a positive Length; an empty range goes out as the
    // empty Body.
    if (answer.Fd >= 0 && answer.Length > 0) {
      auto* body =
          new TFileBody{answer.Fd, answer.First, answer.Length, answer.Owner, exchange.BytesSent};
      response = MHD_create_response_from_callback(static_cast<std::uint64_t>(answer.Length),
                                                   64 * 1024, ReadFileBody, body, FreeFileBody);
      // The daemon did not take the body, so it is freed here.
      if (response == nullptr) delete body;
    } else {
      // A buffer body is counted as sent in full when it is queued; a HEAD counts 0.
      exchange.BytesSent->store(head ? 0 : answer.Body.size());
      response = MHD_create_response_from_buffer(
          answer.Body.size(), const_cast<char*>(answer.Body.data()), MHD_RESPMEM_MUST_COPY);
    }
    // MHD_NO makes the daemon close the connection.
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : answer.Headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    exchange.Status = answer.Status;
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
    // Drops this function's reference to the response; the queued connection holds its own until
    // the answer is sent.
    MHD_destroy_response(response);
    return queued;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** requestContext,
                        MHD_RequestTerminationCode) {
    auto* self = static_cast<TState*>(cls);
    auto* exchange = static_cast<TExchange*>(*requestContext);
    if (exchange == nullptr) return;
    *requestContext = nullptr;
    // Restarts the header deadline for the next request on this connection.
    self->SetAnswering(connection, false);
    // An exchange with Status 0 was never answered and is not logged.
    if (exchange->Status != 0) {
      const bool head = exchange->Request.Method == MHD_HTTP_METHOD_HEAD;
      self->Log(exchange->Request, exchange->Status, head ? 0 : exchange->BytesSent->load());
    }
    delete exchange;
  }
};

std::optional<std::string> THttpRequest::Header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

THttpDaemon::THttpDaemon(int listenFd, const THttpLimits& limits,
                         const std::optional<THttpTls>& tls, THandler handler, TLog log)
    : state_(std::make_unique<TState>()) {
  // Owned here, so the socket is closed if the constructor throws before the daemon takes it.
  TOwnedFd listening(listenFd);
  state_->Limits = limits;
  state_->Handler = std::move(handler);
  state_->Log = std::move(log);
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    throw Error("this build of libmicrohttpd has no TLS: HTTPS cannot be served");
  }
  // Turbo: reads and writes are tried before the event loop says they would succeed,
  // which saves about a third of the CPU time of a small answer.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO;
  if (tls) flags |= MHD_USE_TLS;
  // The pool has at least one thread even when Threads is 0. Idle is given as the timeout in
  // seconds, and HeaderRoom as the memory limit of each connection.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listening.Get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(std::max(1u, limits.Threads)), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.MaxConnections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.Idle.count()), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.HeaderRoom), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&TState::NotifyConnection),
       state_.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&TState::Completed), state_.get()},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&KeepEscapes), nullptr},
  };
  if (tls) {
    // The daemon reads the PEM text when it starts, while tls is still alive.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->Certificate.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->Key.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  state_->Daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &TState::Access, state_.get(),
                                    MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (state_->Daemon == nullptr) {
    throw Error(tls ? "unable to serve HTTPS with the certificate and key given"
                    : "unable to start the HTTP server");
  }
  // Released only after a successful start, so a failed start still closes the socket.
  listening.Release();  // the daemon's now
  // The keeper starts last and gets a raw pointer, which stays valid because the destructor joins
  // the keeper before the state is freed.
  state_->Keeper = std::thread([state = state_.get()] { state->KeepDeadlines(); });
}

// The keeper is stopped and joined before the daemon is stopped; the state itself is freed after
// both.
THttpDaemon::~THttpDaemon() {
  {
    const std::lock_guard lock(state_->KeeperMutex);
    state_->Stopping = true;
  }
  state_->KeeperWake.notify_all();
  state_->Keeper.join();
  MHD_stop_daemon(state_->Daemon);
}

// With AF_UNSPEC, the first resolved address that both binds and listens wins, whether it is IPv4
// or IPv6.
std::pair<int, int> ListenOn(const std::string& address, int port, bool reusePort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
      error != 0) {
    throw Error("unable to listen on " + address + ": " + ::gai_strerror(error));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  // Holds the errno of the latest failure, so the message names why the last address failed.
  int reason = 0;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    TOwnedFd socket(
        ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
    if (socket.Get() < 0) {
      reason = errno;
      continue;
    }
    // SO_REUSEPORT only when asked: without it a second server on a taken port fails
    // instead of silently taking every other connection.
    const int yes = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (reusePort) ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    if (::bind(socket.Get(), at->ai_addr, at->ai_addrlen) != 0 ||
        ::listen(socket.Get(), SOMAXCONN) != 0) {
      reason = errno;
      continue;
    }
    // The bound port is read back because it differs from port when port is 0.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const int boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Only the socket that succeeded is handed to the caller; TOwnedFd closes each one that
    // failed.
    return {socket.Release(), boundPort};
  }
  // A port in use on the last address tried gets its own message.
  if (reason == EADDRINUSE) {
    throw Error("the port " + std::to_string(port) + " of " + address +
                " is already in use by another program (another serve?); stop it, choose "
                "another --port, or give --reuse-port to every serve process that is to "
                "share the port");
  }
  throw Error("unable to listen on " + address + " port " + std::to_string(port) +
              (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()));
}

}  // namespace jorv::publish
