#pragma once

#include <string>
#include <string_view>

namespace jorv::test {

// A fresh folder below the system's temporary folder, removed with all it holds
// when the object goes.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  // The folder, ending in "/".
  const std::string& Path() const { return path_; }

  // Writes content to the file name (a relative path; missing folders are made)
  // and returns its full path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole content of the file at path; throws std::runtime_error when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace jorv::test
