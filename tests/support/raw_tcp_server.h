#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/owned_fd.h"

namespace jorv::test {

// A TCP server on 127.0.0.1 at a free port that answers every connection with the
// same raw bytes, whatever was asked, and then closes it: for answers that no HTTP
// server would give. Each request is recorded byte for byte up to its blank line,
// so the order of its headers shows.
class TRawTcpServer {
 public:
  explicit TRawTcpServer(std::string answer);
  // The same answer, sent in pieces of piece bytes with pause between them (a
  // server that trickles); the pauses end early when the server stops.
  TRawTcpServer(std::string answer, std::size_t piece, std::chrono::milliseconds pause);
  ~TRawTcpServer();
  TRawTcpServer(const TRawTcpServer&) = delete;
  TRawTcpServer& operator=(const TRawTcpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path) const;
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Answer(int connection);
  // Waits until fd is readable; false when the server stops or timeoutMs passes.
  bool WaitReadable(int fd, int timeoutMs) const;

  std::string answer_;
  std::size_t piece_;
  std::chrono::milliseconds pause_{0};
  TOwnedFd listener_;
  TOwnedFd wakeRead_;
  TOwnedFd wakeWrite_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace jorv::test
