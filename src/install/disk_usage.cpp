/*
 * Measures a folder's disk use by walking it through TConfinedDir and counting each inode once.
 * For every non-folder with more than one link, TWalk also counts the names it finds inside, and
 * DiskUsageOf then charges that file's bytes to SharedBytes when some of its links lie outside the
 * folder.
 */
#include "install/disk_usage.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace jorv {

namespace {

using TInode = std::pair<std::uint64_t, std::uint64_t>;

struct TWalk {
  const TConfinedDir& root;
  TDiskUsage usage;
  std::set<TInode> seen;
  std::map<TInode, nlink_t> linksInside;  // names found inside, per file linked more than once
  std::map<TInode, std::pair<nlink_t, std::int64_t>> linked;  // its link count and bytes

  void Add(const std::string& name, const struct stat& status) {
    // st_blocks counts 512-byte units: 8 blocks give 4096 bytes.
    const std::int64_t bytes = static_cast<std::int64_t>(status.st_blocks) * 512;
    const TInode inode{status.st_dev, status.st_ino};
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
      ++linksInside[inode];
      linked[inode] = {status.st_nlink, bytes};
    }
    // A name already seen adds nothing more, but its link was counted above.
    if (!seen.insert(inode).second) return;
    usage.Bytes += bytes;
    if (!S_ISDIR(status.st_mode)) ++usage.Files;
    if (S_ISDIR(status.st_mode)) {
      for (const std::string& child : root.List(name)) {
        const std::string childName = name.empty() ? child : name + "/" + child;
        if (const auto childStatus = root.Status(childName)) Add(childName, *childStatus);
      }
    }
  }
};

}  // namespace

TDiskUsage DiskUsageOf(const TConfinedDir& root, std::string_view folder) {
  TWalk walk{root, {}, {}, {}, {}};
  const std::string name(folder);
  std::optional<struct stat> status;
  if (name.empty()) {
    struct stat rootStatus {};
    if (!root.Exists() || ::stat(root.Root().c_str(), &rootStatus) != 0) return {};
    status = rootStatus;
  } else {
    status = root.Status(name);
  }
  if (!status) return {};
  walk.Add(name, *status);
  for (const auto& [inode, links] : walk.linked) {
    // Example: a file with st_nlink 3 found under two names inside gives 2 < 3, so its bytes are
    // shared.
    if (walk.linksInside[inode] < links.first) walk.usage.SharedBytes += links.second;
  }
  return walk.usage;
}

}  // namespace jorv
