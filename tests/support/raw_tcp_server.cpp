/*
 * Serves a fixed byte string over TCP on loopback from one background thread. The constructor
 * makes a wake pipe and a listener on a kernel-chosen port, then starts Serve, which accepts one
 * connection at a time and hands it to Answer. Answer reads up to the blank line, records the
 * header text under the mutex, writes the answer in pieces and half-closes. Every wait goes
 * through WaitReadable, which also watches the wake pipe, so the destructor's single byte ends the
 * accept loop and any pause.
 */
#include "support/raw_tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace jorv::test {

namespace {

// Ten seconds for a client to send its request, or to close after the answer.
constexpr int kReadTimeoutMs = 10000;

std::runtime_error SocketError(const char* what) {
  return std::runtime_error(std::string("Raw test server: ") + what + ": " + std::strerror(errno));
}

}  // namespace

TRawTcpServer::TRawTcpServer(std::string answer)
    : TRawTcpServer(std::move(answer), std::string::npos, std::chrono::milliseconds(0)) {}

TRawTcpServer::TRawTcpServer(std::string answer, std::size_t piece,
                             std::chrono::milliseconds pause)
    : answer_(std::move(answer)), piece_(piece), pause_(pause) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw SocketError("pipe");
  wakeRead_ = TOwnedFd(wake[0]);
  wakeWrite_ = TOwnedFd(wake[1]);
  listener_ = TOwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener_.Get() < 0) throw SocketError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 16) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SocketError("bind");
  }
  // Read back after binding port 0, so Port and Url report the port actually chosen.
  port_ = ntohs(address.sin_port);
  // Started last, once every member that Serve uses is set.
  thread_ = std::thread([this] { Serve(); });
}

TRawTcpServer::~TRawTcpServer() {
  const char stop = 's';
  (void)!::write(wakeWrite_.Get(), &stop, 1);
  thread_.join();
}

std::string TRawTcpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TRawTcpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TRawTcpServer::WaitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return false;
  // Counts as readable only while the wake pipe is quiet, so a stop wins even when fd has data
  // too.
  return fds[1].revents == 0;
}

void TRawTcpServer::Serve() {
  while (WaitReadable(listener_.Get(), -1)) {
    const TOwnedFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped and the loop waits again.
    if (connection.Get() < 0) continue;
    Answer(connection.Get());
  }
}

void TRawTcpServer::Answer(int connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos &&
         WaitReadable(connection, kReadTimeoutMs)) {
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    request.append(buffer, static_cast<std::size_t>(received));
  }
  {
    std::lock_guard lock(mutex_);
    // substr with npos keeps the whole text when no blank line arrived.
    requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
  }
  std::size_t sent = 0;
  while (sent < answer_.size()) {
    // The pause comes between pieces, never before the first, and a wake byte ends the answer at
    // once.
    if (sent > 0 && pause_.count() > 0) {
      pollfd wake = {wakeRead_.Get(), POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(pause_.count())) != 0) return;  // stopping
    }
    // With the default piece of npos the whole answer goes in one send. For example, piece 3 with
    // a 7-byte answer sends 3, 3, then 1.
    const std::size_t size = std::min(piece_, answer_.size() - sent);
    // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE. A short write just advances sent
    // by what was taken.
    const ssize_t written = ::send(connection, answer_.data() + sent, size, MSG_NOSIGNAL);
    if (written <= 0) return;
    sent += static_cast<std::size_t>(written);
  }
  // Half-close and let the client read to the end, so no reset cuts the answer short.
  ::shutdown(connection, SHUT_WR);
  // Drains whatever the client still sends until it closes, 10 s pass, or the server stops.
  while (WaitReadable(connection, kReadTimeoutMs) &&
         ::recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace jorv::test
