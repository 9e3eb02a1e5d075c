#include "app/terminal_progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace jorv {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal of 24 rows and 40 columns; what the progress writes to it is
// read back on the other side.
class TerminalProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 40;
    ASSERT_EQ(::openpty(&controller_, &terminal_, nullptr, nullptr, &size), 0);
    termios mode{};
    ::tcgetattr(terminal_, &mode);
    cfmakeraw(&mode);  // bytes as written, no "\n" to "\r\n"
    ::tcsetattr(terminal_, TCSANOW, &mode);
  }
  void TearDown() override {
    ::close(terminal_);
    ::close(controller_);
  }

  std::string Written() {
    std::string bytes;
    pollfd ready{controller_, POLLIN, 0};
    while (::poll(&ready, 1, 100) == 1) {
      char buffer[4096];
      const ssize_t got = ::read(controller_, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  int controller_ = -1;
  int terminal_ = -1;
};

TEST_F(TerminalProgressTest, DrawsOnTheBottomRowAtMostFourTimesASecondAndClears) {
  const TTerminalProgress::Clock::time_point start{};
  TTerminalProgress progress(terminal_);
  ASSERT_TRUE(IsTerminal(terminal_));
  progress.Show("Downloading... 1 MB of 9 MB", start);
  EXPECT_EQ(Written(),
            "\n\0337\033[1;23r\0338\033[1A"                             // rows 1-23 scroll
            "\0337\033[24;1H\033[2KDownloading... 1 MB of 9 MB\0338");  // row 24: the line
  progress.Show("Downloading... 2 MB of 9 MB", start + 100ms);
  progress.Show("Downloading... 3 MB of 9 MB", start + 249ms);
  EXPECT_EQ(Written(), "") << "redrawn at most every 250 ms";
  progress.Show("Downloading... 4 MB of 9 MB, a line too long for forty columns", start + 250ms);
  EXPECT_EQ(Written(), "\0337\033[24;1H\033[2KDownloading... 4 MB of 9 MB, a line too\0338");
  progress.Clear();
  EXPECT_EQ(Written(), "\0337\033[r\033[24;1H\033[2K\0338") << "whole height given back";
  progress.Clear();
  EXPECT_EQ(Written(), "") << "cleared once";
  progress.Show("again", start + 300ms);
  EXPECT_NE(Written().find("\033[1;23r"), std::string::npos) << "drawn afresh after a clear";
}

TEST_F(TerminalProgressTest, AResizedTerminalGetsItsNewBottomRowAndDestructionClears) {
  const TTerminalProgress::Clock::time_point start{};
  {
    TTerminalProgress progress(terminal_);
    progress.Show("a", start);
    Written();
    winsize smaller{};
    smaller.ws_row = 10;
    smaller.ws_col = 40;
    ASSERT_EQ(::ioctl(terminal_, TIOCSWINSZ, &smaller), 0);
    progress.Show("b", start + 1s);
    EXPECT_EQ(Written(),
              "\0337\033[r\033[24;1H\033[2K\0338"
              "\n\0337\033[1;9r\0338\033[1A"
              "\0337\033[10;1H\033[2Kb\0338");
  }
  EXPECT_EQ(Written(), "\0337\033[r\033[10;1H\033[2K\0338");
}

TEST(TerminalProgress, APipeIsNoTerminal) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_FALSE(IsTerminal(pipe[1]));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace jorv
