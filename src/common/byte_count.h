#pragma once

#include <string>

namespace jorv {

// "0 B", "999 B", "8.1 kB", "45.2 MB", "120 MB", "1.5 GB": decimal units, one
// decimal below 100.
std::string ByteCountText(double bytes);

}  // namespace jorv
