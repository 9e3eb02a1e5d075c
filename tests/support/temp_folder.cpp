/*
 * Makes a uniquely named folder under the system temporary folder with mkdtemp, writes files into
 * it (making subfolders as needed) and removes the whole tree in the destructor; ReadWholeFile
 * reads any file back as raw bytes.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace jorv::test {

TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "jorv-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("Unable to create a folder like " + pattern);
  path_ = pattern + "/";
}

TTempFolder::~TTempFolder() {
  // Removal errors are swallowed so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TTempFolder::Write(std::string_view name, std::string_view content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream's error state is sticky, so this one check also catches a failed open or write.
  if (!out.flush()) throw std::runtime_error("Unable to write " + file.string());
  return file.string();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace jorv::test
