/*
 * Finds the launcher's helper programs from the running program's own path, read from
 * /proc/self/exe.
 */
#include "product/program_files.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace jorv {

namespace {

bool IsProgram(const std::filesystem::path& path) {
  std::error_code error;
  // access alone would accept directories, since X_OK on a directory means searchable, so they are
  // excluded. The error_code form makes is_directory return false instead of throwing.
  return ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path, error);
}

}  // namespace

std::string LauncherProgramFile(std::string_view name) {
  std::error_code error;
  // A failed read of the link gives an empty result rather than an exception.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  const std::filesystem::path folder = self.parent_path();
  for (const std::filesystem::path& candidate :
       {folder / name, (folder / ".." / "lib" / "jorv-launcher" / name).lexically_normal()}) {
    if (IsProgram(candidate)) return candidate.string();
  }
  return {};
}

}  // namespace jorv
