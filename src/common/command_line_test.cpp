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
  };
  const Case cases[] = {
      {{"launcher", "--verify", "jorv-launcher://h/a.xml", "x"},
       {"launcher", "jorv-launcher://h/a.xml", "x"},
       true},
      {{"launcher", "jorv-launcher://h/a.xml", "--verify"},
       {"launcher", "jorv-launcher://h/a.xml", "--verify"},
       false},
      {{"launcher", "jorv-launcher://h/a.xml"}, {"launcher", "jorv-launcher://h/a.xml"}, false},
      {{"launcher"}, {"launcher"}, false},
  };
  for (const Case& c : cases) {
    SetCommandLine(static_cast<int>(c.given.size()), c.given.data());
    EXPECT_EQ(CommandLine(), c.kept) << c.given.size();
    EXPECT_EQ(VerifyRequested(), c.verify) << c.given.size();
  }
}

}  // namespace
}  // namespace jorv
