#include "common/command_line.h"

namespace jorv {

namespace {
std::vector<std::string>& Arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  Arguments().assign(argv, argv + argc);
}

const std::vector<std::string>& CommandLine() { return Arguments(); }

std::string LauncherExecutablePath() { return Arguments().empty() ? "" : Arguments().front(); }

}  // namespace jorv
