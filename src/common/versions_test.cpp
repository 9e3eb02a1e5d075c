#include "common/versions.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(CompareVersionStr, WorkedExamples) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  const Case cases[] = {
      {"1.1.18.0", "1.1.9", 1},
      {"1.1.18.0", "1.2", -1},
      {"1.1.18.0", "1.1.18", 0},
      {"1.1", "1.1.18.0", 0},
      {"1.1.18.0", "", 0},
      {"1.10", "1.9", 1},
      {"1.01", "1.1", 0},
      {"1.1.18.0", "1.1.x", -1},
      {"1.1.RC1", "1.1.rc1", 0},
      {"1.1.18.0", "1.1.18.0-beta", -1},
      {"10", "9a", -1},
      {"a_", "aa", 1},
      {"2147483647", "5", -1},
      {"1 .2", "1.2", 0},
      {"1.", "1.0", -1},
      // further splitting and number rules
      {"\"1.5\"", "1", 1},        // quoted part keeps its dot and is text
      {"\"a\"\"b\"", "a\"b", 0},  // doubled quote stands for one
      {"1 2", "1.2", 0},          // a blank separates parts like a dot
      {"1..2", "1.0.2", -1},      // empty part between dots is text, below "0"
      {".1", "0.1", -1},          // leading dot gives an empty first part
      {"-1", "1", -1},            // signed numbers
      {"+3", "3", 0},
      {"2147483646", "5", 1},   // still a number
      {"99999999999", "5", 1},  // beyond 32 bits: text, "9" above "5"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersionStr(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    EXPECT_EQ(CompareVersionStr(c.right, c.left), -c.expected) << c.right << " vs " << c.left;
  }
}

TEST(CompareVersionStr, IsNotATotalOrder) {
  EXPECT_EQ(CompareVersionStr("1.1", "1.1.18.0"), 0);
  EXPECT_EQ(CompareVersionStr("1.1", "1.1.5"), 0);
  EXPECT_EQ(CompareVersionStr("1.1.18.0", "1.1.5"), 1);
}

TEST(CompareVersionStr, EqualStringsAndBlankStrings) {
  for (const char* text : {"1.1.18.0", "a.b", "", "\"x y\".2"}) {
    EXPECT_EQ(CompareVersionStr(text, text), 0) << text;
  }
  for (const char* other : {"1.1.18.0", "zz", "", "0"}) {
    EXPECT_EQ(CompareVersionStr("   ", other), 0) << other;
    EXPECT_EQ(CompareVersionStr(other, " \t "), 0) << other;
  }
}

}  // namespace
}  // namespace jorv
