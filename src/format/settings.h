#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jorv {

// A patch that turns an earlier version of a file into the listed one: a zstd
// frame made with the earlier bytes as a referenced prefix.
struct TPatchEntry {
  std::string From;    // SHA-256 of the earlier version, 64 lower-case hex digits
  std::string Name;    // the patch's path below base, "/" as delimiter
  std::int64_t Size;   // the patch's size in bytes
  std::string Sha256;  // SHA-256 of the patch, 64 lower-case hex digits
};

// One file of a launch descriptor.
struct TFileEntry {
  TFileEntry(std::string name, std::int64_t size, std::string sha1, std::string chmod,
             std::string unpackJreIf, std::string sha256 = {})
      : Name(std::move(name)),
        Size(size),
        Sha1(std::move(sha1)),
        Chmod(std::move(chmod)),
        UnpackJreIf(std::move(unpackJreIf)),
        Sha256(std::move(sha256)) {}

  std::string Name;                  // relative path, "/" as delimiter
  std::int64_t Size;                 // declared size in bytes
  std::string Sha1;                  // expected digest, 40 lower-case hex digits; may be empty
  std::string Chmod;                 // "+x" makes the file executable
  std::string UnpackJreIf;           // platform word that makes the file an archive to unpack
  std::string Sha256;                // expected digest, 64 lower-case hex digits; may be empty
  std::vector<TPatchEntry> Patches;  // ways from earlier versions, in document order
  // For an archive: the sum of its unpacked files' sizes, as the publisher states
  // it; 0 when not stated.
  std::int64_t UnpackedSize = 0;
  // A file must match every digest it lists; one that lists none never matches.
  bool HasDigest() const { return !Sha1.empty() || !Sha256.empty(); }
};

// What a launch descriptor document says. Filled by one parse on the descriptor's
// worker; read-only for everyone once the descriptor has loaded.
struct TDescriptorSettings {
  std::string Signature;
  std::string Version;
  std::string App;
  std::string Platform;
  std::string Base;
  // Further addresses the files and patches are fetched below when Base fails them,
  // in order of preference: the "mirror" elements' values, as written, in document order.
  std::vector<std::string> Mirrors;
  std::string Origin;
  // The document's destination with its variables expanded, "/" as delimiter and,
  // when absolute, "." and ".." resolved as text (LexicallyCanonical), as logged;
  // "${baseDir}" and a launch path are joined to this text as it is. File operations
  // take the verified descriptor's canonical folder instead.
  std::string Destination;
  bool Optimistic = false;
  std::string Nonce;
  // The trust version the document was signed under, as written; empty: none named.
  std::string Trust;
  // Days a verified install may still be started when its server cannot be reached;
  // 0 (absent, or anything but a whole number of days) allows no offline start.
  int OfflineDays = 0;
  std::vector<TFileEntry> Files;
  std::int64_t TotalSize = 0;
  std::string LaunchPath;
  std::vector<std::string> Arguments;
  // "menu" asks for a menu entry that starts the application through the launcher;
  // Icon names the listed PNG or SVG file it shows. Anything else asks for none.
  std::string Shortcut;
  std::string Icon;

  // A relative destination would depend on the folder the launcher runs in: the
  // descriptor worker refuses such a document once it is read.
  bool DestinationIsAbsolute() const { return !Destination.empty() && Destination.front() == '/'; }

  int GetFilesCount() const { return static_cast<int>(Files.size()); }
  // Index must lie in 0 .. GetFilesCount() - 1 (throws std::out_of_range otherwise).
  TFileEntry& GetFiles(int index) { return Files.at(static_cast<std::size_t>(index)); }
  const TFileEntry& GetFiles(int index) const { return Files.at(static_cast<std::size_t>(index)); }
};

}  // namespace jorv
