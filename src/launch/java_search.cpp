#include "launch/java_search.h"

#include <algorithm>
#include <exception>

#include "common/confined_dir.h"
#include "common/confined_path.h"
#include "common/strings.h"
#include "common/zip_reader.h"

namespace jorv {

namespace {

// A name as the search orders it: each component with whether it is a folder.
using TSearchKey = std::vector<std::pair<bool, std::string>>;

// Files (false) come before folders (true) at every level, each kind by name.
TSearchKey SearchKeyOf(const std::string& name) {
  TSearchKey key;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      key.emplace_back(false, name.substr(start));
      return key;
    }
    key.emplace_back(true, name.substr(start, slash - start));
    start = slash + 1;
  }
}

bool IsJavaName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return AsciiLowerCase(slash == std::string::npos ? name : name.substr(slash + 1)) == "java";
}

// name inside the folder, or "" when it would lie outside.
std::string Confined(const std::string& name) {
  const TConfinedPath confined = ConfineToFolder(name);
  return confined.Refusal.empty() ? confined.Relative : std::string();
}

void AddArchiveEntries(const TConfinedDir& folder, const std::string& archive,
                       std::vector<std::string>& candidates) {
  if (!folder.IsRegularFile(archive)) return;
  try {
    TZipReader reader(folder.PathOf(archive));
    for (const TZipEntry& entry : reader.Entries()) {
      if (entry.IsDirectory || entry.IsSymlink || !IsJavaName(entry.Name)) continue;
      try {
        candidates.push_back(Confined(reader.TargetName(entry)));
      } catch (const std::exception&) {
        // An entry the unpacking refuses never lands in the folder.
      }
    }
  } catch (const std::exception&) {
    // An unreadable archive unpacked nothing.
  }
}

}  // namespace

std::string FindJavaExecutable(const std::string& folder, const TJavaSources& sources) {
  if (folder.empty()) return "";
  const TConfinedDir destination(folder);
  std::vector<std::string> candidates;
  for (const std::string& name : sources.ListedFiles) {
    if (IsJavaName(name)) candidates.push_back(Confined(name));
  }
  for (const std::string& archive : sources.Archives) {
    const std::string name = Confined(archive);
    if (!name.empty()) AddArchiveEntries(destination, name, candidates);
  }
  std::erase(candidates, std::string());
  std::vector<std::pair<TSearchKey, std::string>> ordered;
  for (const std::string& name : candidates) ordered.emplace_back(SearchKeyOf(name), name);
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [key, name] : ordered) {
    // Status never passes a link: a linked folder or a link named java is no file here.
    if (destination.IsRegularFile(name)) return destination.PathOf(name);
  }
  return "";
}

}  // namespace jorv
