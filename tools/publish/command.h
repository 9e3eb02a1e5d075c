#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace jorv::publish {

// One sub-command of jorv-publish. Run gets the arguments after the command word
// and returns the process exit status; it may throw, and main reports the error.
struct TPublishCommand {
  const char* Name;
  const char*
      Usage;  // the synopsis after the command word, e.g. "[--force] PRIVATE.pem PUBLIC.txt"
  const char* Summary;  // one short line: what it does
  int (*Run)(const std::vector<std::string>& arguments);
  const char* Details =
      nullptr;  // shown by "help COMMAND": the options, one a line, and an example
};

// A wrong, missing or unknown argument. main prints the message and the command's
// usage on standard error and ends with status 2.
class EUsageError : public Error {
 public:
  explicit EUsageError(std::string_view message) : Error("EUsageError", message) {}
};

// Registers a command at static initialisation; each command's file holds one.
struct TCommandRegistration {
  explicit TCommandRegistration(const TPublishCommand& command);
};

const std::vector<TPublishCommand>& RegisteredCommands();

}  // namespace jorv::publish
