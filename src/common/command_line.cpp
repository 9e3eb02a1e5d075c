#include "common/command_line.h"

namespace jorv {

namespace {
constexpr const char* kVerifyOption = "--verify";

std::vector<std::string>& Arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

bool& Verify() {
  static bool verify = false;
  return verify;
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  Arguments().assign(argv, argv + argc);
  Verify() = Arguments().size() > 1 && Arguments()[1] == kVerifyOption;
  if (Verify()) Arguments().erase(Arguments().begin() + 1);
}

bool VerifyRequested() { return Verify(); }

const std::vector<std::string>& CommandLine() { return Arguments(); }

std::string LauncherExecutablePath() { return Arguments().empty() ? "" : Arguments().front(); }

}  // namespace jorv
