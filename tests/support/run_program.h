#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace jorv::test {

// What a finished program left: its exit status (-1 when it did not exit
// normally) and everything it wrote to standard output and standard error.
struct TProgramResult {
  int ExitStatus = -1;
  std::string Output;
  long PeakMemoryKiB = 0;  // the program's largest resident set size
};

// Runs arguments[0] with the given arguments (no shell) and waits for it.
// Throws std::runtime_error when the program cannot be started.
TProgramResult RunProgram(const std::vector<std::string>& arguments);

// Runs the program with a standard output that nobody reads (a pipe kept open and
// never drained) and waits at most timeout for it to end. Its exit status, -1 when
// it did not exit normally, or -2 when it had to be killed after timeout.
int RunProgramWithUnreadOutput(const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout);

}  // namespace jorv::test
