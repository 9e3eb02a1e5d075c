#include "launch/java_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace jorv {

namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// Folders already searched, by device and inode, so a link loop ends.
using TVisitedFolders = std::set<std::pair<dev_t, ino_t>>;

bool MayBeFolder(unsigned char type) {
  return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
}

// folder ends with "/".
std::string Search(const std::string& folder, TVisitedFolders& visited) {
  std::vector<std::string> subfolders;
  {
    TDirHandle dir(::opendir(folder.c_str()));
    if (!dir) return "";
    struct stat self {};
    if (::fstat(::dirfd(dir.get()), &self) != 0 ||
        !visited.emplace(self.st_dev, self.st_ino).second) {
      return "";
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const bool javaName = AsciiLowerCase(name) == "java";
      if (!javaName && entry->d_type == DT_DIR) {
        subfolders.emplace_back(name);
        continue;
      }
      if (!javaName && !MayBeFolder(entry->d_type)) continue;
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, 0) != 0) continue;  // broken link
      if (javaName && S_ISREG(info.st_mode)) return folder + entry->d_name;
      if (S_ISDIR(info.st_mode)) subfolders.emplace_back(name);
    }
  }
  for (const std::string& subfolder : subfolders) {
    std::string found = Search(folder + subfolder + "/", visited);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

std::string FindJavaExecutable(const std::string& folder) {
  if (folder.empty()) return "";
  TVisitedFolders visited;
  return Search(IncludeTrailingPathDelimiter(folder), visited);
}

}  // namespace jorv
