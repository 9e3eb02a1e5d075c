#pragma once

#include <string>
#include <string_view>

namespace jorv::test {

// A fresh private folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  // The folder, ending in "/".
  const std::string& Path() const { return path_; }
  // Path() + name.
  std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// Writes content to path, replacing the file; throws std::runtime_error on failure.
void WriteFile(const std::string& path, std::string_view content);
// The whole file; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace jorv::test
