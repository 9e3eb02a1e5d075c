#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;

namespace jorv {

class TConfinedDir;

// One entry of an archive's central directory.
struct TZipEntry {
  std::string Name;        // as stored, "/" separated
  bool IsDirectory;        // name ends in "/" or the stored attributes say directory
  bool IsSymlink;          // the stored unix mode says symbolic link: never extracted
  std::uint64_t Size;      // uncompressed size in bytes
  std::uint32_t Crc32;     // CRC-32 stored for the entry
  std::uint32_t UnixMode;  // stored unix mode, 0 when the archive keeps none
};

// A ZIP archive opened for reading. One reader belongs to one thread at a time;
// readers of the same archive on different threads are independent.
class TZipReader {
 public:
  // Opens the archive and reads its central directory; throws EZipError naming
  // the archive when it is missing, unreadable or not a ZIP archive.
  explicit TZipReader(std::string archivePath);
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  const std::string& ArchivePath() const { return archivePath_; }
  // In central directory order.
  const std::vector<TZipEntry>& Entries() const { return entries_; }

  // Where entry lands below an output folder, as a name inside it. Throws
  // EZipError naming archive and entry for an absolute name, a ".." component, a
  // name that names no place inside the folder, or a symbolic link.
  std::string TargetName(const TZipEntry& entry) const;
  // outputDir followed by TargetName.
  std::string TargetPath(const TZipEntry& entry, std::string_view outputDir) const;

  // Told of each file entry that Extract placed: its name inside the output folder
  // and the SHA-256 of the bytes written there (hexadecimal).
  using TPlaced = std::function<void(const TZipEntry& entry, const std::string& target,
                                     const std::string& sha256)>;

  // Extracts the entries named exactly by names into outputDir in one pass in
  // archive order and returns how many of the names were found (names not in the
  // archive are passed over, so a caller detects a missing entry by the count).
  // Every named entry is checked as TargetName does before anything is written,
  // and every write goes through the confined output folder, so no link below it
  // is followed. Missing folders are created. A file is written under a temporary
  // name (in tempFolder inside the output folder, or else in the file's own
  // folder) and renamed over the old one once complete and verified (size and
  // CRC-32); the execute bits of a stored unix mode are kept. No entry inflates
  // beyond the size the central directory declares for it.
  // Throws EZipError for a refused or unreadable entry, EInOutError when the file
  // system fails; both name the archive and the entry.
  std::size_t Extract(const std::vector<std::string>& names, TConfinedDir& output,
                      std::string_view tempFolder = {}, const TPlaced& placed = {});
  // The same into the folder at outputDir, created when missing.
  std::size_t Extract(const std::vector<std::string>& names, std::string_view outputDir);

  // The SHA-256 (hexadecimal) of the bytes of a file entry, inflated up to its
  // declared size and checked as Extract checks them; nothing is written.
  std::string EntrySha256(const TZipEntry& entry);

  // The bytes of the file entry named exactly name, or nullopt when the archive has
  // none. Reading stops as soon as more than maxSize bytes have inflated, whatever
  // the stored size says, so a small archive cannot take memory it may not have.
  // Throws EZipError naming archive and entry for a folder or symbolic link entry,
  // one larger than maxSize, or one that cannot be read or fails its CRC-32.
  std::optional<std::string> ReadEntry(const std::string& name, std::size_t maxSize);

 private:
  struct ArchiveCloser {
    void operator()(zip* archive) const;
  };

  void ReadCentralDirectory();
  void ExtractFile(std::size_t index, TConfinedDir& output, const std::string& target,
                   std::string_view tempFolder, char* buffer, std::size_t bufferSize,
                   const TPlaced& placed);
  // Inflates the entry at index into buffer a block at a time, handing each to
  // consume; fails as soon as it would pass the declared size, and at the end
  // when the size or the CRC-32 differs.
  void InflateEntry(std::size_t index, char* buffer, std::size_t bufferSize,
                    const std::function<void(std::string_view block)>& consume);

  std::string archivePath_;
  std::unique_ptr<zip, ArchiveCloser> archive_;
  std::vector<TZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> indexByName_;  // first entry of each name
};

}  // namespace jorv
