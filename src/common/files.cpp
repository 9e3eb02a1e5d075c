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
#include "common/sha1.h"
#include "common/strings.h"
#include "common/zip_reader.h"

namespace jorv {

namespace {

constexpr std::size_t kCrcBlockSize = 51200;

// A file opened for reading only; fd() is negative when the open failed.
class TReadOnlyFile {
 public:
  explicit TReadOnlyFile(const std::string& path)
      : path_(path), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  TReadOnlyFile(TOwnedFd file, std::string path) : path_(std::move(path)), file_(std::move(file)) {}

  bool IsOpen() const { return file_.Get() >= 0; }
  int Get() const { return file_.Get(); }

  // Up to size bytes; 0 at the end of the file.
  std::size_t Read(unsigned char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t read = ::read(file_.Get(), buffer, size);
      if (read >= 0) return static_cast<std::size_t>(read);
      if (errno != EINTR) Fail("read");
    }
  }

  [[noreturn]] void Fail(const char* action) const {
    throw EInOutError(std::string("Unable to ") + action + " \"" + path_ +
                      "\": " + std::strerror(errno));
  }

 private:
  std::string path_;
  TOwnedFd file_;
};

// Entries the unpacking never writes: folders and the archive's own metadata.
bool IsSkippedEntry(const TZipEntry& entry) {
  return entry.IsDirectory || EndsStr(entry.Name, "/") || StartsStr("META-INF/", entry.Name) ||
         StartsStr("com/jorv/utils/jarpack", entry.Name);
}

std::uint32_t StreamCRC32(TReadOnlyFile& file) {
  unsigned char buffer[kCrcBlockSize];
  uLong crc = crc32(0L, Z_NULL, 0);
  while (const std::size_t read = file.Read(buffer, sizeof buffer)) {
    crc = crc32(crc, buffer, static_cast<uInt>(read));
  }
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
  TReadOnlyFile file(std::move(handle), output.PathOf(name));
  return StreamCRC32(file) == entry.Crc32;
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
  TReadOnlyFile file(path);
  if (!file.IsOpen()) file.Fail("open");
  return StreamCRC32(file);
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
  for (;;) {
    const ssize_t read = ::read(fd, buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      throw EInOutError("Unable to read file \"" + std::string(path) +
                        "\": " + std::strerror(errno));
    }
    if (read == 0) return text;
    if (static_cast<std::size_t>(read) > maxSize - text.size()) {
      throw EInOutError("The file \"" + std::string(path) + "\" is larger than " +
                        std::to_string(maxSize) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(read));
  }
}

std::string FileSha1Hex(const std::string& path) {
  const TReadOnlyFile file(path);
  if (!file.IsOpen()) return Sha1Hex("");
  return Sha1HexOfFile(file.Get(), path);
}

}  // namespace jorv
