/*
 * Writes a whole buffer to a descriptor by looping over ::write, advancing past partial writes,
 * retrying EINTR and failing on any other error.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace jorv {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace jorv
