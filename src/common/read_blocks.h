#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace jorv {

// Reads the open file fd from its current position to its end into buffer, a
// block at a time, handing each block to consume; retries interrupted reads.
// Returns how many bytes were read. Throws EInOutError "Unable to read file"
// naming path when a read fails; what consume throws passes through. On a worker
// thread asked to terminate it stops after the block in hand with an Error, so a
// long read never holds up a stop.
std::int64_t ReadInBlocks(int fd, std::string_view path, std::span<char> buffer,
                          const std::function<void(std::string_view block)>& consume);

}  // namespace jorv
