#pragma once

#include <cstdint>
#include <string>

namespace jorv {

// Bytes that an unprivileged process may still write on the file system that
// holds folder. Throws EInOutError naming the folder when it cannot be asked.
std::int64_t FreeBytes(const std::string& folder);

}  // namespace jorv
