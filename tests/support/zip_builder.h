#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::test {

// Writes ZIP archives for tests with libzip. Names are stored exactly as given,
// so unsafe names ("../x", "/abs") can be made too. Entries keep the order added.
class TZipBuilder {
 public:
  // A file entry with a unix mode (permission bits), deflated unless stored.
  TZipBuilder& File(std::string name, std::string content, std::uint32_t mode = 0644,
                    bool stored = false);
  // A file entry (deflated) whose content is read from the file at path when the
  // archive is written, so big entries never sit in memory.
  TZipBuilder& FileFromDisk(std::string name, std::string path);
  // A directory entry; a "/" is appended to the name when missing.
  TZipBuilder& Directory(std::string name);
  // A symbolic link entry pointing at target (the unix mode in the external attributes).
  TZipBuilder& Symlink(std::string name, std::string target);

  // Writes the archive to path, replacing any file there; throws std::runtime_error.
  void Write(const std::string& path) const;

 private:
  enum class Kind { File, FileFromDisk, Directory, Symlink };
  struct Entry {
    Kind kind;
    std::string name;
    std::string content;  // the path for FileFromDisk
    std::uint32_t mode;
    bool stored;
  };
  std::vector<Entry> entries_;
};

// Sets the stored uncompressed size of every entry of the archive at path (in the
// local headers and the central directory) to size, as a hostile archive may.
void UnderstateZipSizes(const std::string& path, std::uint32_t size);

// bytes with forged written over them at offset at, and the 4 bytes right after it
// chosen so that the CRC-32 (and the size) stay those of bytes: a change that a
// size and CRC check cannot see. Throws std::runtime_error when it does not fit.
std::string ForgeKeepingCrc32(std::string bytes, std::size_t at, std::string_view forged);

}  // namespace jorv::test
