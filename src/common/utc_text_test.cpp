/*
 * Checks UtcText at the epoch, at a later date, one second before the epoch, and at the largest
 * int64, where the expected "?" marks a time gmtime_r cannot break down.
 */
#include "common/utc_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace jorv {
namespace {

TEST(UtcText, WorkedExamples) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1797240600, "2026-12-14 09:30:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {std::numeric_limits<std::int64_t>::max(), "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(UtcText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace jorv
