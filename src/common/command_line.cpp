/*
 * Keeps two process-wide strings, the launcher's executable path and the program override, each
 * behind a setter and a getter; both read "" until set.
 */
#include "common/command_line.h"

#include <utility>

namespace jorv {

namespace {

std::string& ExecutablePath() {
  // A function-local static is initialized on first use, so it is ready whatever order files are
  // initialized in.
  static std::string path;
  return path;
}

std::string& ProgramOverride() {
  static std::string path;
  return path;
}

}  // namespace

void SetLauncherExecutablePath(std::string path) { ExecutablePath() = std::move(path); }

const std::string& LauncherExecutablePath() { return ExecutablePath(); }

void SetLauncherProgramOverride(std::string path) { ProgramOverride() = std::move(path); }

const std::string& LauncherProgramOverride() { return ProgramOverride(); }

}  // namespace jorv
