/*
 * Makes reproducible byte strings from a seeded mt19937 and writes files after creating their
 * parent folders.
 */
#include "support/test_bytes.h"

#include <filesystem>
#include <random>

#include "support/scratch_dir.h"

namespace jorv::test {

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Each byte keeps the low 8 bits of a 32-bit draw; mt19937 is fully specified, so a seed gives
  // the same bytes on any platform.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

void WriteFileMakingFolders(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, bytes);
}

}  // namespace jorv::test
