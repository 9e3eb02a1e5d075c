#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace jorv {

// The CRC-32 of the file's bytes, as a ZIP entry stores it; 0 for an empty file.
// Only reads the file. Throws EInOutError when it cannot be opened or read.
std::uint32_t FileCRC32(const std::string& path);
// The CRC-32 of what the open file fd holds from its position on; path names it in errors.
std::uint32_t FdCRC32(int fd, std::string_view path);

// Size in bytes of what path names (symbolic links followed), or -1 when nothing
// is there or path is empty.
std::int64_t MyFileSize(const std::string& path);

// The whole content of the file at path. Throws EInOutError "Unable to open file" or
// "Unable to read file" with the path and the system's reason, or naming the path
// once more than maxSize bytes have come (so "/dev/zero" ends too).
std::string ReadWholeFile(const std::string& path,
                          std::size_t maxSize = std::numeric_limits<std::size_t>::max());
// The same for what the open file fd holds from its position on; path names it in errors.
std::string ReadWholeFd(int fd, std::string_view path, std::size_t maxSize);

// SHA-1 of the file's bytes as 40 lower-case hexadecimal digits. A file that
// cannot be opened gives the digest of empty input; a failed read throws EInOutError.
std::string FileSha1Hex(const std::string& path);

// Makes directory exist (parents included), trying at most five times with a
// pause of 10 ms after each failed attempt, so that concurrent creators of the same
// tree all succeed; throws EInOutError "Unable to create directory: "<path>"."
// followed by the last attempt's reason otherwise.
void CreateDirWithRetries(const std::string& directory);

}  // namespace jorv
