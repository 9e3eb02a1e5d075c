#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/read_blocks.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/zip_reader.h"

namespace jorv {

namespace {

constexpr std::size_t kCrcBlockSize = 51200;

// Entries the unpacking never writes: folders and the archive's own metadata.
bool IsSkippedEntry(const TZipEntry& entry) {
  return entry.IsDirectory || EndsStr(entry.Name, "/") || StartsStr("META-INF/", entry.Name) ||
         StartsStr("com/jorv/utils/jarpack", entry.Name);
}

std::uint32_t StreamCRC32(int fd, std::string_view path) {
  char buffer[kCrcBlockSize];
  uLong crc = crc32(0L, Z_NULL, 0);
  ReadInBlocks(fd, path, buffer, [&](std::string_view block) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  });
  return static_cast<std::uint32_t>(crc);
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
  return StreamCRC32(handle.Get(), output.PathOf(name)) == entry.Crc32;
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

std::uint32_t FileCRC32(const std::string& path) {
  const TOwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    throw EInOutError("Unable to open \"" + path + "\": " + std::strerror(errno));
  }
  return StreamCRC32(file.Get(), path);
}

std::int64_t MyFileSize(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return -1;
  return status.st_size;
}

std::string ReadWholeFile(const std::string& path, std::size_t maxSize) {
  const TOwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    throw EInOutError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  }
  return ReadWholeFd(file.Get(), path, maxSize);
}

std::string ReadWholeFd(int fd, std::string_view path, std::size_t maxSize) {
  std::string text;
  char buffer[64 * 1024];
  ReadInBlocks(fd, path, buffer, [&](std::string_view block) {
    if (block.size() > maxSize - text.size()) {
      throw EInOutError("The file \"" + std::string(path) + "\" is larger than " +
                        std::to_string(maxSize) + " bytes");
    }
    text.append(block);
  });
  return text;
}

std::string FileSha1Hex(const std::string& path) {
  const TOwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Sha1Hex("");
  return Sha1HexOfFile(file.Get(), path);
}

}  // namespace jorv
