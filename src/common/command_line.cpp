#include "common/command_line.h"

#include <utility>

namespace jorv {

namespace {

std::string& ExecutablePath() {
  static std::string path;
  return path;
}

}  // namespace

void SetLauncherExecutablePath(std::string path) { ExecutablePath() = std::move(path); }

const std::string& LauncherExecutablePath() { return ExecutablePath(); }

}  // namespace jorv
