/*
 * Feeds SetCommandLine several argument lists and checks, for each one, which arguments
 * CommandLine keeps, whether VerifyRequested is set, and what RetryForOption holds.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jorv {
namespace {

TEST(CommandLine, AVerifyBeforeTheLocationIsTakenOutOfIt) {
  struct Case {
    std::vector<const char*> given;
    std::vector<std::string> kept;
    bool verify;
    std::string retryFor = {};
  };
  // "--verify" and "--retry-for=N" are taken out only before the location. After it they stay as
  // the application's arguments, as in the second case. When no "--retry-for" is given, retryFor
  // is "".
  const Case cases[] = {
      {{"launcher", "--verify", "jorv-launcher://h/a.xml", "x"},
       {"launcher", "jorv-launcher://h/a.xml", "x"},
       true},
      {{"launcher", "jorv-launcher://h/a.xml", "--verify"},
       {"launcher", "jorv-launcher://h/a.xml", "--verify"},
       false},
      {{"launcher", "jorv-launcher://h/a.xml"}, {"launcher", "jorv-launcher://h/a.xml"}, false},
      {{"launcher"}, {"launcher"}, false},
      // Both options, in either order, before the location; after it they are the
      // application's.
      {{"launcher", "--retry-for=5", "--verify", "a.xml", "--retry-for=9"},
       {"launcher", "a.xml", "--retry-for=9"},
       true,
       "5"},
      {{"launcher", "--verify", "--retry-for=0", "a.xml"}, {"launcher", "a.xml"}, true, "0"},
  };
  for (const Case& c : cases) {
    SetCommandLine(static_cast<int>(c.given.size()), c.given.data());
    // The streamed argument count tells the failing case apart in the message.
    EXPECT_EQ(CommandLine(), c.kept) << c.given.size();
    EXPECT_EQ(VerifyRequested(), c.verify) << c.given.size();
    EXPECT_EQ(RetryForOption(), c.retryFor) << c.given.size();
  }
}

}  // namespace
}  // namespace jorv
