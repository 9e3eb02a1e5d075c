#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jorv::publish {

// One regular file below a published folder.
struct TFolderFile {
  std::string Name;  // relative to the folder, "/" as delimiter
  std::filesystem::path Path;
  std::int64_t Size = 0;
  std::string Sha1;    // 40 lower-case hexadecimal digits, once hashed
  std::string Sha256;  // 64 lower-case hexadecimal digits, once hashed
};

// Every regular file below folder (symlinks to files included, symlinked folders not
// entered), sorted by name. A pattern without "/" is matched against each file and
// folder name, one with "/" against the whole relative name (shell wildcards; an
// excluded folder is skipped whole). skip, when not empty, is left out as well.
// Throws EInOutError naming the folder or file that cannot be read.
std::vector<TFolderFile> ListFolderFiles(const std::filesystem::path& folder,
                                         const std::vector<std::string>& excludePatterns,
                                         const std::filesystem::path& skip);

// Sets Size, Sha1 and Sha256 of every file from its content, one read each. On a terminal, shows
// progress on standard error once hashing takes more than a second.
void HashFolderFiles(std::vector<TFolderFile>& files);

// Whether name matches the shell wildcard pattern ("*" also matches "/").
bool MatchesPattern(const std::string& pattern, const std::string& name);

}  // namespace jorv::publish
