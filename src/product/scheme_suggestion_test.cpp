/*
 * Checks that a misspelt scheme, in either letter case, is replaced by the nearest known one.
 * Known schemes, plain paths, scheme text with a blank and the empty string get an empty
 * suggestion.
 */
#include "product/scheme_suggestion.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(SuggestedLocation, NearestKnownSchemeForAnUnknownOne) {
  struct Case {
    const char* location;
    const char* expected;
  };
  // "jorv-lancher-s" is one insertion from "jorv-launcher-s" and at least three edits from
  // "jorv-launcher", so the secure scheme is suggested.
  const Case cases[] = {
      {"jorv-laucher://apps.example.com/hello.xml", "jorv-launcher://apps.example.com/hello.xml"},
      {"jorv-lancher-s://h/a.xml", "jorv-launcher-s://h/a.xml"},
      {"JORV-LAUNCHR://h/a.xml", "jorv-launcher://h/a.xml"},
      {"htp://h/a.xml", "http://h/a.xml"},
      {"htps://h/a.xml", "https://h/a.xml"},
      // Known schemes, and what is no scheme at all, get no suggestion.
      {"jorv-launcher://h/a.xml", ""},
      {"https://h/a.xml", ""},
      {"/home/me/app.xml", ""},
      {"my app://x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestedLocation(c.location), c.expected) << c.location;
}

}  // namespace
}  // namespace jorv
