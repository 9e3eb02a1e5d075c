/*
 * Checks WholeByteCountText's decimal units and rounding: 999,499 bytes stays 999 KB, 999,500
 * becomes 1 MB, and TB is the largest unit, so 3e18 bytes reads 3000 TB.
 */
#include "common/byte_count.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(WholeByteCountText, DecimalUnitsInWholeNumbers) {
  const struct {
    std::int64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1 KB"},
      {319'400, "319 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {42'000'000, "42 MB"},
      {1'500'000'000, "2 GB"},
      {3'000'000'000'000'000, "3000 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeByteCountText(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace jorv
