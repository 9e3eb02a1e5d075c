#include "common/byte_count.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace jorv {

namespace {

std::string OneDecimalBelowHundred(double value, const char* unit) {
  char text[32];
  if (value < 99.95) {
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", value, unit);
  }
  return text;
}

}  // namespace

std::string ByteCountText(double bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 999.5) return std::to_string(static_cast<long long>(std::llround(bytes))) + " B";
  double value = bytes / 1000;
  std::size_t unit = 0;
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  return OneDecimalBelowHundred(value, kUnits[unit]);
}

}  // namespace jorv
