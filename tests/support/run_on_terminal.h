#pragma once

#include <string>
#include <vector>

namespace jorv::test {

// What a finished program wrote to its standard output (a pipe) and to its
// standard error, which was a 24 x 80 terminal (a pseudo-terminal in raw mode,
// so the bytes are as written), and its exit status (-1 when it did not exit
// normally).
struct TTerminalRun {
  int ExitStatus = -1;
  std::string Output;
  std::string Terminal;
};

// Runs arguments[0] (no shell) that way and waits for it. Throws
// std::runtime_error when the program cannot be started.
TTerminalRun RunWithStandardErrorOnATerminal(const std::vector<std::string>& arguments);

}  // namespace jorv::test
