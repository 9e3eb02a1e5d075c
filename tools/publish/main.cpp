#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tools/publish/command.h"

namespace jorv::publish {

namespace {
std::vector<TPublishCommand>& Commands() {
  static std::vector<TPublishCommand> commands;
  return commands;
}
}  // namespace

TCommandRegistration::TCommandRegistration(const TPublishCommand& command) {
  Commands().push_back(command);
}

const std::vector<TPublishCommand>& RegisteredCommands() { return Commands(); }

}  // namespace jorv::publish

namespace {

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "usage: jorv-publish COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const auto& command : jorv::publish::RegisteredCommands()) {
    std::fprintf(out, "  %s %s\n      %s\n", command.Name, command.Usage, command.Summary);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string name = argv[1];
  for (const auto& command : jorv::publish::RegisteredCommands()) {
    if (name != command.Name) continue;
    try {
      return command.Run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "jorv-publish %s: %s\n", command.Name, error.what());
      return 1;
    }
  }
  std::fprintf(stderr, "jorv-publish: unknown command \"%s\"\n\n", name.c_str());
  PrintUsage(stderr);
  return 2;
}
