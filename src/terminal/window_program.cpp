#include "terminal/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/display.h"

namespace jorv {

namespace {

constexpr const char* kWindowProgramName = "jorv-launcher-window";

std::filesystem::path ThisProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

bool IsProgram(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

}  // namespace

std::string WindowProgramPath() {
  const std::filesystem::path self = ThisProgram();
  if (self.empty()) return {};
  const std::filesystem::path folder = self.parent_path();
  for (const std::filesystem::path& candidate :
       {folder / kWindowProgramName,
        (folder / ".." / "lib" / "jorv-launcher" / kWindowProgramName).lexically_normal()}) {
    if (IsProgram(candidate)) return candidate.string();
  }
  return {};
}

std::string ExecWindowProgram(const std::string& path, char* const argv[]) {
  const std::filesystem::path self = ThisProgram();
  if (!self.empty()) ::setenv(kLauncherProgramVariable, self.c_str(), 1);
  ::execv(path.c_str(), argv);
  const std::string why = std::strerror(errno);
  ::unsetenv(kLauncherProgramVariable);
  return why;
}

}  // namespace jorv
