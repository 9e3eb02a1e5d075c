/*
 * File helpers over plain descriptors: CRC-32 and SHA-1 of a file's bytes, its size, reading it
 * whole under a byte bound, and making a folder tree with retries. The checksum and read functions
 * open the file themselves and hand the descriptor to the block reader. That way FdCRC32 and
 * ReadWholeFd also serve callers that already hold an open file.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "common/read_blocks.h"
#include "common/sha1.h"

namespace jorv {

namespace {
// This is the size of FdCRC32's stack buffer; any block size gives the same CRC.
constexpr std::size_t kCrcBlockSize = 51200;
}  // namespace

std::uint32_t FdCRC32(int fd, std::string_view path) {
  char buffer[kCrcBlockSize];
  // With a null buffer, zlib's crc32 returns the starting value; each block is then folded in, in
  // read order.
  uLong crc = crc32(0L, Z_NULL, 0);
  ReadInBlocks(fd, path, buffer, [&](std::string_view block) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  });
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t FileCRC32(const std::string& path) {
  const TOwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    throw EInOutError("Unable to open \"" + path + "\": " + std::strerror(errno));
  }
  return FdCRC32(file.Get(), path);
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
    // Subtracting instead of adding keeps the default maxSize, which is the largest size_t, from
    // overflowing. For example, with maxSize 10 and 8 bytes held, a 3-byte block throws.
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

void CreateDirWithRetries(const std::string& directory) {
  constexpr int kAttempts = 5;
  constexpr auto kPause = std::chrono::milliseconds(10);
  int attempts = 0;
  std::string cause;
  struct stat info {};
  // The goal is checked first, so an existing folder returns without any create call. After five
  // failed attempts, the next check throws with the last reason.
  while (!(::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    if (++attempts > kAttempts) {
      throw EInOutError("Unable to create directory: \"" + directory + "\"." +
                        (cause.empty() ? "" : " " + cause));
    }
    // A failed attempt may be another thread making the same tree: give it a moment.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      cause = error.message();
      // The pause follows only a failed attempt; a success ends the loop at the next stat.
      std::this_thread::sleep_for(kPause);
    }
  }
}

}  // namespace jorv
