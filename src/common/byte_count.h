#pragma once

#include <cstdint>
#include <string>

namespace jorv {

// "0 B", "999 B", "8.1 kB", "45.2 MB", "120 MB", "1.5 GB": decimal units, one
// decimal below 100.
std::string ByteCountText(double bytes);

// "312 KB", "40 MB": the same units in whole numbers, as the patch lines say them.
std::string WholeByteCountText(std::int64_t bytes);

}  // namespace jorv
