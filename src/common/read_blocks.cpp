#include "common/read_blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/threads.h"

namespace jorv {

std::int64_t ReadInBlocks(int fd, std::string_view path, std::span<char> buffer,
                          const std::function<void(std::string_view block)>& consume) {
  std::int64_t done = 0;
  for (;;) {
    const ssize_t read = ::read(fd, buffer.data(), buffer.size());
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      throw EInOutError("Unable to read file \"" + std::string(path) +
                        "\": " + std::strerror(errno));
    }
    if (read == 0) return done;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(read)));
    done += read;
    if (CurrentThreadTerminated()) {
      throw Error("Stopped while reading file \"" + std::string(path) + "\".");
    }
  }
}

}  // namespace jorv
