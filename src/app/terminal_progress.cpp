#include "app/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/write_all.h"

namespace jorv {

namespace {

struct TTerminalSize {
  int Rows = 0;
  int Columns = 0;
};

TTerminalSize SizeOf(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

std::string MoveTo(int row) { return "\033[" + std::to_string(row) + ";1H"; }

// Everything above the bottom row scrolls; DECSTBM moves the cursor, so it is
// saved and put back around it.
std::string ReserveBottomRow(int rows) {
  return "\n\0337\033[1;" + std::to_string(rows - 1) + "r\0338\033[1A";
}

std::string ReleaseBottomRow(int rows) { return "\0337\033[r" + MoveTo(rows) + "\033[2K\0338"; }

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

TTerminalProgress::TTerminalProgress(int fd) : fd_(fd) {}

TTerminalProgress::~TTerminalProgress() { Clear(); }

void TTerminalProgress::Show(std::string_view text, Clock::time_point now) {
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  const TTerminalSize size = SizeOf(fd_);
  if (size.Rows < 2 || size.Columns < 2) return;  // no room for a line of its own
  std::string bytes;
  if (rows_ != size.Rows) {
    if (rows_ != 0) bytes += ReleaseBottomRow(rows_);
    bytes += ReserveBottomRow(size.Rows);
    rows_ = size.Rows;
  }
  // One column stays free, so that a terminal that wraps at the last column does not scroll.
  const std::string_view shown = text.substr(0, static_cast<std::size_t>(size.Columns - 1));
  bytes += "\0337" + MoveTo(rows_) + "\033[2K" + std::string(shown) + "\0338";
  Write(bytes);
  drawn_ = true;
  lastDraw_ = now;
}

void TTerminalProgress::Clear() {
  if (rows_ != 0) Write(ReleaseBottomRow(rows_));
  rows_ = 0;
  drawn_ = false;
}

void TTerminalProgress::Write(const std::string& bytes) const {
  // Progress is a courtesy: a terminal that does not take it is left alone.
  WriteAll(fd_, bytes.data(), bytes.size());
}

}  // namespace jorv
