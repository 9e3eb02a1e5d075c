#pragma once

#include <unistd.h>

#include <utility>

namespace jorv {

// A file descriptor closed when its owner goes.
class TOwnedFd {
 public:
  TOwnedFd() = default;
  explicit TOwnedFd(int fd) : fd_(fd) {}
  TOwnedFd(TOwnedFd&& other) noexcept : fd_(other.Release()) {}
  TOwnedFd& operator=(TOwnedFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  ~TOwnedFd() { Close(); }

  int Get() const { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes now; returns ::close's result (0 when nothing was open).
  int Close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace jorv
