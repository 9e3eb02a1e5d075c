/*
 * Asks statvfs about the file system holding folder and multiplies the blocks available to
 * unprivileged processes by the fragment size, throwing EInOutError with errno's text when the
 * call fails.
 */
#include "common/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace jorv {

std::int64_t FreeBytes(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    throw EInOutError("Unable to read the free space of \"" + folder +
                      "\": " + std::strerror(errno));
  }
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace jorv
