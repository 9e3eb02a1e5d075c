/*
 * Finds the window program and replaces this process with it. Before execv, this program's own
 * path, read from /proc/self/exe, is exported under kLauncherProgramVariable. The export is
 * skipped when that path cannot be read.
 */
#include "terminal/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/display.h"
#include "product/program_files.h"

namespace jorv {

namespace {

std::filesystem::path ThisProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

}  // namespace

std::string WindowProgramPath() { return LauncherProgramFile(kWindowProgramName); }

std::string ExecWindowProgram(const std::string& path, char* const argv[]) {
  const std::filesystem::path self = ThisProgram();
  if (!self.empty()) ::setenv(kLauncherProgramVariable, self.c_str(), 1);
  ::execv(path.c_str(), argv);
  // errno is read before unsetenv, which may set errno itself; the variable is removed again
  // because execv returned.
  const std::string why = std::strerror(errno);
  ::unsetenv(kLauncherProgramVariable);
  return why;
}

}  // namespace jorv
