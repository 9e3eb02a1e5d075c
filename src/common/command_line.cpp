#include "common/command_line.h"

#include <string_view>

namespace jorv {

namespace {
constexpr const char* kVerifyOption = "--verify";
constexpr std::string_view kRetryForOption = "--retry-for=";

std::vector<std::string>& Arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

bool& Verify() {
  static bool verify = false;
  return verify;
}

std::string& RetryFor() {
  static std::string retryFor;
  return retryFor;
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  Arguments().assign(argv, argv + argc);
  Verify() = false;
  RetryFor().clear();
  while (Arguments().size() > 1) {
    const std::string& option = Arguments()[1];
    if (option == kVerifyOption) {
      Verify() = true;
    } else if (option.starts_with(kRetryForOption)) {
      RetryFor() = option.substr(kRetryForOption.size());
    } else {
      break;
    }
    Arguments().erase(Arguments().begin() + 1);
  }
}

const std::string& RetryForOption() { return RetryFor(); }

bool VerifyRequested() { return Verify(); }

const std::vector<std::string>& CommandLine() { return Arguments(); }

std::string LauncherExecutablePath() { return Arguments().empty() ? "" : Arguments().front(); }

}  // namespace jorv
