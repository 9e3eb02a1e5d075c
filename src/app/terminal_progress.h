#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace jorv {

// One progress line on a terminal, for a run that has no window. The line sits
// on the terminal's bottom row, below a scrolling region that keeps the session
// log's lines (standard output, often the same terminal) from running into it.
// Redrawn at most four times a second; cleared, and the terminal's whole height
// given back, by Clear or at destruction. Main thread only.
class TTerminalProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // fd must be a terminal; it stays open for the object's life.
  explicit TTerminalProgress(int fd);
  ~TTerminalProgress();
  TTerminalProgress(const TTerminalProgress&) = delete;
  TTerminalProgress& operator=(const TTerminalProgress&) = delete;

  // Shows text, cut to the terminal's width, unless the last redraw was less than
  // kRedrawInterval ago.
  void Show(std::string_view text, Clock::time_point now);
  // Removes the line; the next Show draws it afresh.
  void Clear();

 private:
  void Write(const std::string& bytes) const;

  const int fd_;
  int rows_ = 0;  // the terminal's height while the line is shown, else 0
  bool drawn_ = false;
  Clock::time_point lastDraw_{};
};

// Whether fd is a terminal.
bool IsTerminal(int fd);

}  // namespace jorv
