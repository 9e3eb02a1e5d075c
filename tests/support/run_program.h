#pragma once

#include <string>
#include <vector>

namespace jorv::test {

// What a finished program left: its exit status (-1 when it did not exit
// normally) and everything it wrote to standard output and standard error.
struct TProgramResult {
  int ExitStatus = -1;
  std::string Output;
};

// Runs arguments[0] with the given arguments (no shell) and waits for it.
// Throws std::runtime_error when the program cannot be started.
TProgramResult RunProgram(const std::vector<std::string>& arguments);

}  // namespace jorv::test
