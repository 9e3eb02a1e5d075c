#include "app/fresh_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command_line.h"
#include "common/errors.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FreshLauncherTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCommandLine(0, nullptr); }

  // A stand-in for the launcher that writes its argument count and arguments.
  std::string RecordingProgram() {
    const fs::path program = folder_ / "recording-launcher";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.part\"\n"
                              "mv \"$0.part\" \"$0.arguments\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  }

  test::TScratchDir scratch_;
  fs::path folder_ = scratch_.Path();
};

TEST_F(FreshLauncherTest, GetsTheLocationAsItsOnlyArgumentAndIsReaped) {
  const std::string program = RecordingProgram();
  const char* argv[] = {program.c_str(), "jorv-launcher://first/app.xml", "--for-the-app"};
  SetCommandLine(3, argv);

  const pid_t pid = StartFreshLauncher("jorv-launcher://host/app dir/${platform}.xml");
  const fs::path arguments = program + ".arguments";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(arguments); }));
  std::ifstream in(arguments);
  std::string count, location;
  std::getline(in, count);
  std::getline(in, location);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(location, "jorv-launcher://host/app dir/${platform}.xml");

  // A zombie still answers kill(pid, 0); a reaped process does not.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(FreshLauncherTest, AProgramThatCannotStartRaisesAnErrorNamingIt) {
  const std::string missing = (folder_ / "no-such-launcher").string();
  const char* argv[] = {missing.c_str()};
  SetCommandLine(1, argv);
  try {
    StartFreshLauncher("/tmp/a.jorv-package");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace jorv
