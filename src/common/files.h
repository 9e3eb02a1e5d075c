#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace jorv {

// The folder inside a destination that holds what is not yet verified: files on
// their way in and unpack temporaries. Nothing in it is ever run or listed.
inline constexpr const char* kStagingFolder = ".jorv-staging";

// Unpacks into outputDir the entries of the archive that are missing there or
// differ from it (size first, then CRC-32), all in one pass; directories, names
// under "META-INF/" and names beginning with "com/jorv/utils/jarpack" (ASCII case
// ignored) are never written. True when something was extracted, false when
// everything was up to date. Nothing is written through a link below outputDir:
// a link where an entry belongs is replaced. Temporaries go to kStagingFolder.
// Throws the ZIP reader's errors (missing or corrupt archive, refused entry) and
// the file system's.
bool UnzipAllLazily(const std::string& archivePath, const std::string& outputDir);

// The CRC-32 of the file's bytes, as a ZIP entry stores it; 0 for an empty file.
// Only reads the file. Throws EInOutError when it cannot be opened or read.
std::uint32_t FileCRC32(const std::string& path);

// Size in bytes of what path names (symbolic links followed), or -1 when nothing
// is there or path is empty.
std::int64_t MyFileSize(const std::string& path);

// The whole content of the file at path. Throws EInOutError "Unable to open file" or
// "Unable to read file" with the path and the system's reason, or naming the path
// once more than maxSize bytes have come (so "/dev/zero" ends too).
std::string ReadWholeFile(const std::string& path,
                          std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// SHA-1 of the file's bytes as 40 lower-case hexadecimal digits. A file that
// cannot be opened gives the digest of empty input; a failed read throws EInOutError.
std::string FileSha1Hex(const std::string& path);

}  // namespace jorv
