#include "install/unzip_lazily.h"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "common/confined_dir.h"
#include "common/files.h"
#include "common/strings.h"
#include "common/zip_reader.h"
#include "install/staging.h"

namespace jorv {

namespace {

// Entries the unpacking never writes: folders and the archive's own metadata.
bool IsSkippedEntry(const TZipEntry& entry) {
  return entry.IsDirectory || EndsStr(entry.Name, "/") || StartsStr("META-INF/", entry.Name) ||
         StartsStr("com/jorv/utils/jarpack", entry.Name);
}

// A regular file (not a link, not reached through one) with the entry's size and CRC.
bool IsUpToDate(const TZipEntry& entry, const TConfinedDir& output, const std::string& name) {
  TOwnedFd handle = output.OpenForRead(name);
  if (handle.Get() < 0) return false;
  struct stat status {};
  if (::fstat(handle.Get(), &status) != 0 ||
      static_cast<std::uint64_t>(status.st_size) != entry.Size) {
    return false;
  }
  return FdCRC32(handle.Get(), output.PathOf(name)) == entry.Crc32;
}

}  // namespace

bool UnzipAllLazily(const std::string& archivePath, const std::string& outputDir) {
  TZipReader reader(archivePath);
  TConfinedDir output(outputDir);
  std::vector<std::string> due;
  for (const TZipEntry& entry : reader.Entries()) {
    if (IsSkippedEntry(entry)) continue;
    if (!IsUpToDate(entry, output, reader.TargetName(entry))) due.push_back(entry.Name);
  }
  if (due.empty()) return false;
  reader.Extract(due, output, kStagingFolder);
  return true;
}

}  // namespace jorv
