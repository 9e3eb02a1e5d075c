/*
 * Table-driven tests of the string helpers. They pin down that case folding touches only ASCII
 * letters, that comparison uses unsigned bytes, and the exact output of path conversion, percent
 * encoding and replacement. Each ordering case is also checked reversed, expecting the negated
 * result.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(StartsStrEndsStr, CaseFoldsAsciiLettersOnly) {
  struct Case {
    const char* affix;
    const char* text;
    bool starts;
    bool ends;
  };
  // The empty affix matches at both ends; "[" / "{" and "@" / "`" differ by the same 0x20 as A / a
  // but are not letters, so they must stay unequal.
  const Case cases[] = {
      {"", "abc", true, true},
      {"ABC", "abc", true, true},
      {"aB", "Abx", true, false},
      {"xAB", "zab", false, false},
      {"longer than text", "text", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // "Ä" and "ä": not ASCII letters
      {"[", "{", false, false},                // only A..Z map to a..z
      {"@", "`", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsStr(c.affix, c.text), c.starts) << c.affix << " / " << c.text;
    EXPECT_EQ(EndsStr(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
  }
}

TEST(AsciiCase, FoldsAsciiLettersOnly) {
  // Both directions keep "@", "[", "`", "{" and the UTF-8 "ä" and "Ä" bytes, which lie just
  // outside the letter ranges or beyond ASCII.
  EXPECT_EQ(AsciiUpperCase("az-AZ@[`{\xC3\xA4"), "AZ-AZ@[`{\xC3\xA4");
  EXPECT_EQ(AsciiLowerCase("az-AZ@[`{\xC3\x84"), "az-az@[`{\xC3\x84");
}

TEST(CompareIgnoringCase, OrdersByUpperCaseBytes) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  // "Z" sorts before the byte 0xC3 only because bytes compare unsigned; as a signed char 0xC3
  // would be negative.
  const Case cases[] = {
      {"abc", "ABC", 0},
      {"", "", 0},
      {"ab", "abc", -1},
      {"abd", "ABC", 1},
      {"_", "a", 1},                 // "_" sorts after "A", not before "a"
      {"Z", "\xC3\xA4", -1},         // bytes compared unsigned
      {"\xC3\x84", "\xC3\xA4", -1},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareIgnoringCase(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    EXPECT_EQ(CompareIgnoringCase(c.right, c.left), -c.expected) << c.right << " vs " << c.left;
  }
}

TEST(PathDelimiters, BackslashesAndSlashesBecomeTheDelimiter) {
  EXPECT_EQ(PathDelimiterLocalOS("jre\\bin\\java"), "jre/bin/java");
  // A doubled backslash becomes two slashes; runs of separators are not collapsed.
  EXPECT_EQ(PathDelimiterLocalOS("a\\\\b"), "a//b");
  EXPECT_EQ(PathDelimiterWeb("lib\\x/y.jar"), "lib/x/y.jar");
  // A multi-character delimiter replaces each separator with the whole string.
  EXPECT_EQ(PathDelimiterTo("a/b\\c", "::"), "a::b::c");
}

TEST(PercentEncodePath, EachSegmentEncodedSlashesKept) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"lib/app-1.0_b~x.jar", "lib/app-1.0_b~x.jar"},
      {"a#b.txt", "a%23b.txt"},
      {"with space/x?y=z&w", "with%20space/x%3Fy%3Dz%26w"},
      {"100%/+plus", "100%25/%2Bplus"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
  };
  // A literal "%" is itself encoded as "%25", while "/" stays as the segment separator.
  for (const auto& c : cases) EXPECT_EQ(PercentEncodePath(c.path), c.expected) << c.path;
}

TEST(Replace, FirstOrEveryOccurrenceIgnoringCase) {
  EXPECT_EQ(ReplaceFirstIgnoringCase("a${X}b${x}", "${x}", "1"), "a1b${x}");
  EXPECT_EQ(ReplaceEveryIgnoringCase("a${X}b${x}", "${x}", "1"), "a1b1");
  // Each replacement doubles its match, but the search resumes after the match in the original
  // text, so the result holds four copies rather than growing without end.
  EXPECT_EQ(ReplaceEveryIgnoringCase("${x}${x}", "${x}", "${x}${x}"), "${x}${x}${x}${x}")
      << "replacements are not scanned again";
  EXPECT_EQ(ReplaceEveryIgnoringCase("none here", "${x}", "1"), "none here");
}

TEST(ExtractFileDir, PartBeforeTheLastSlash) {
  EXPECT_EQ(ExtractFileDir("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(ExtractFileDir("c.txt"), "");
  // The root slash is at position 0, so nothing precedes it.
  EXPECT_EQ(ExtractFileDir("/c.txt"), "");
}

}  // namespace
}  // namespace jorv
