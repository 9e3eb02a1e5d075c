/*
 * Creates a private temporary folder for each test and removes it afterwards. Also provides
 * whole-file WriteFile and ReadFile helpers that throw std::runtime_error on failure.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace jorv::test {

TScratchDir::TScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "jorv-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder with owner-only access.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern + "/";
}

TScratchDir::~TScratchDir() {
  std::error_code ignored;
  // Read-only folders left by a test would stop the removal.
  for (const auto& item : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // Symlinks are skipped so permissions never change on a target outside the folder.
    if (!item.is_symlink()) {
      std::filesystem::permissions(item.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Failure is caught at flush, which also covers a file that never opened.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace jorv::test
