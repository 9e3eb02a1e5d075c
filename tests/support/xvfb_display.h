#pragma once

#include <sys/types.h>

#include <string>

namespace jorv::test {

// An X server with a virtual screen (Xvfb, 1024 x 768) for tests of a real
// window, on a display number it picks itself. Destroying it ends the server.
class TXvfbDisplay {
 public:
  // Throws std::runtime_error when Xvfb cannot be started or names no display
  // within 30 s.
  TXvfbDisplay();
  ~TXvfbDisplay();
  TXvfbDisplay(const TXvfbDisplay&) = delete;
  TXvfbDisplay& operator=(const TXvfbDisplay&) = delete;

  // The value for DISPLAY, e.g. ":1".
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace jorv::test
