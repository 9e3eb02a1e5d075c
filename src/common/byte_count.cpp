#include "common/byte_count.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace jorv {

namespace {

// Each decimal unit as the two texts write it.
struct TUnit {
  const char* Decimal;
  const char* Whole;
};
constexpr TUnit kUnits[] = {{"B", "B"}, {"kB", "KB"}, {"MB", "MB"}, {"GB", "GB"}, {"TB", "TB"}};

struct TScaled {
  double Value = 0;
  std::size_t Unit = 0;  // in kUnits
};

// bytes in the largest unit that keeps the rounded value below 1000, up to TB.
TScaled Scaled(double bytes) {
  std::size_t unit = 0;
  while (bytes >= 999.5 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  return {bytes, unit};
}

std::string RoundedText(double value) {
  return std::to_string(static_cast<long long>(std::llround(value)));
}

}  // namespace

std::string ByteCountText(double bytes) {
  const TScaled scaled = Scaled(bytes);
  if (scaled.Unit == 0) return RoundedText(bytes) + " B";
  char text[32];
  std::snprintf(text, sizeof text, scaled.Value < 99.95 ? "%.1f %s" : "%.0f %s", scaled.Value,
                kUnits[scaled.Unit].Decimal);
  return text;
}

std::string WholeByteCountText(std::int64_t bytes) {
  const TScaled scaled = Scaled(static_cast<double>(bytes));
  return RoundedText(scaled.Value) + " " + kUnits[scaled.Unit].Whole;
}

}  // namespace jorv
