#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace jorv {

// The largest zstd window log a patch may use when it turns an earlier version of
// oldSize bytes into one of newSize bytes: the bit width of the larger size (the
// window zstd's own patch-from picks), kept within zstd's range of 10 to 31. A
// publisher makes patches within it; the launcher refuses a frame that asks for more.
inline int PatchWindowLog(std::int64_t oldSize, std::int64_t newSize) {
  const auto larger = static_cast<std::uint64_t>(std::max<std::int64_t>({oldSize, newSize, 1}));
  return std::clamp(static_cast<int>(std::bit_width(larger)), 10, 31);
}

}  // namespace jorv
