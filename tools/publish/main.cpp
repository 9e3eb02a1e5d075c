#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "product/product.h"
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

using jorv::publish::TPublishCommand;

// Exit statuses: 0 done, 1 the work failed, 2 the command line was wrong.
constexpr int kFailure = 1;
constexpr int kUsageStatus = 2;

bool IsHelpOption(const std::string& argument) { return argument == "--help" || argument == "-h"; }

const TPublishCommand* FindCommand(const std::string& name) {
  for (const TPublishCommand& command : jorv::publish::RegisteredCommands()) {
    if (name == command.Name) return &command;
  }
  return nullptr;
}

// Help fits 100 columns.
constexpr std::size_t kHelpWidth = 100;

// text broken between words into lines of at most kHelpWidth columns, each after
// the first indented by indent spaces, which the first line's start takes as given.
std::string Wrapped(const std::string& text, std::size_t indent) {
  std::string result;
  std::size_t column = indent;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    if (column > indent && column + 1 + word.size() > kHelpWidth) {
      result += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      result += ' ';
      ++column;
    }
    result += word;
    column += word.size();
    at = end + 1;
  }
  return result;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: jorv-publish COMMAND [ARGUMENTS]\n"
               "       jorv-publish help [COMMAND]\n"
               "       jorv-publish --version\n\ncommands:\n");
  for (const TPublishCommand& command : jorv::publish::RegisteredCommands()) {
    std::fprintf(out, "  %-11s %s\n", command.Name, Wrapped(command.Summary, 14).c_str());
  }
  std::fprintf(out,
               "\n\"jorv-publish help COMMAND\" or \"jorv-publish COMMAND --help\" shows a "
               "command's options\nand an example.\n");
}

void PrintCommandUsage(const TPublishCommand& command, std::FILE* out) {
  std::fprintf(out, "usage: jorv-publish %s %s\n\n%s\n", command.Name, command.Usage,
               Wrapped(command.Summary, 0).c_str());
  if (command.Details) std::fprintf(out, "\n%s", command.Details);
}

// "help" and "help COMMAND".
int RunHelp(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  const TPublishCommand* command = arguments.size() == 1 ? FindCommand(arguments[0]) : nullptr;
  if (!command) {
    std::fprintf(stderr, "jorv-publish help: no command \"%s\"\n\n", arguments[0].c_str());
    PrintUsage(stderr);
    return kUsageStatus;
  }
  PrintCommandUsage(*command, stdout);
  return 0;
}

int RunCommand(const TPublishCommand& command, const std::vector<std::string>& arguments) {
  if (!arguments.empty() && IsHelpOption(arguments[0])) {
    PrintCommandUsage(command, stdout);
    return 0;
  }
  try {
    return command.Run(arguments);
  } catch (const jorv::publish::EUsageError& error) {
    std::fprintf(stderr, "jorv-publish %s: %s\n\n", command.Name, error.what());
    PrintCommandUsage(command, stderr);
    return kUsageStatus;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "jorv-publish %s: %s\n", command.Name, error.what());
    return kFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    PrintUsage(stderr);
    return kUsageStatus;
  }
  const std::string name = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  if (IsHelpOption(name) && arguments.empty()) return RunHelp({});
  if (name == "help") return RunHelp(arguments);
  if (name == "--version" && arguments.empty()) {
    std::printf("jorv-publish %s\n", jorv::ResourceVersionInfo().c_str());
    return 0;
  }
  if (const TPublishCommand* command = FindCommand(name)) return RunCommand(*command, arguments);
  std::fprintf(stderr, "jorv-publish: unknown command \"%s\"\n\n", name.c_str());
  PrintUsage(stderr);
  return kUsageStatus;
}
