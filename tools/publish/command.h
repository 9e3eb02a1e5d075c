#pragma once

#include <string>
#include <vector>

namespace jorv::publish {

// One sub-command of jorv-publish. Run gets the arguments after the command word
// and returns the process exit status; it may throw, and main reports the error.
struct TPublishCommand {
  const char* Name;
  const char* Usage;    // one line: the arguments, e.g. "[--force] KEY.pem PUBLIC.txt"
  const char* Summary;  // one line: what it does
  int (*Run)(const std::vector<std::string>& arguments);
};

// Registers a command at static initialisation; each command's file holds one.
struct TCommandRegistration {
  explicit TCommandRegistration(const TPublishCommand& command);
};

const std::vector<TPublishCommand>& RegisteredCommands();

}  // namespace jorv::publish
