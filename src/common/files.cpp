#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/zip_reader.h"

namespace jorv {

namespace {

constexpr std::size_t kCrcBlockSize = 51200;
constexpr std::size_t kSha1BufferSize = 1 << 20;

// A file opened for reading only; fd() is negative when the open failed.
class TReadOnlyFile {
 public:
  explicit TReadOnlyFile(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  TReadOnlyFile(TOwnedFd file, std::string path) : path_(std::move(path)), fd_(file.Release()) {}
  ~TReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Up to size bytes; 0 at the end of the file.
  std::size_t Read(unsigned char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t read = ::read(fd_, buffer, size);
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
  int fd_;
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
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!file) throw EInOutError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  std::string text;
  char buffer[64 * 1024];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (read > maxSize - text.size()) {
      throw EInOutError("The file \"" + path + "\" is larger than " + std::to_string(maxSize) +
                        " bytes");
    }
    text.append(buffer, read);
  }
  if (std::ferror(file.get())) {
    throw EInOutError("Unable to read file \"" + path + "\": " + std::strerror(errno));
  }
  return text;
}

std::string FileSha1Hex(const std::string& path) {
  TSha1 sha1;
  TReadOnlyFile file(path);
  if (!file.IsOpen()) return sha1.FinishHex();
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kSha1BufferSize);
  while (const std::size_t read = file.Read(buffer.get(), kSha1BufferSize)) {
    sha1.Update(buffer.get(), read);
  }
  return sha1.FinishHex();
}

}  // namespace jorv
