#include "app/system_log.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(SplitAtLineFeeds, SplitsAtLineFeedsOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"A\r\nB\n", {"A\r", "B"}},
      {"A\n\nB\n", {"A", "", "B"}},
      {"A\rB\n", {"A\rB"}},
      {"A", {"A"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitAtLineFeeds(c.text), c.lines) << c.text;
}

TEST(SystemLogRecord, CarriesTheTypeWordInBrackets) {
  EXPECT_EQ(SystemLogRecord(true, "A\r"), "[Error] A\r");
  EXPECT_EQ(SystemLogRecord(false, "B"), "[Warning] B");
  EXPECT_EQ(SystemLogRecord(true, ""), "[Error] ");
}

}  // namespace
}  // namespace jorv
