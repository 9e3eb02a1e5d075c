/*
 * Tests StartFreshLauncher by pointing the launcher path at small shell scripts written into a
 * scratch folder and watching what they leave behind. One script records its arguments, another
 * waits so a pipe it might inherit can be checked, and a missing path checks the error. TearDown
 * resets the launcher path after each test, because StartFreshLauncher reads it from shared state.
 * The spawned processes run asynchronously, so each result is awaited by polling the file system
 * or the process table.
 */
#include "app/fresh_launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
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

// Polls every 10 ms for up to 20 s and returns false once the deadline passes without the
// condition holding.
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
  // Undoes each test's SetLauncherExecutablePath call so the next test starts from the same state.
  void TearDown() override { SetLauncherExecutablePath(""); }

  // A stand-in for the launcher that writes its argument count and arguments.
  std::string RecordingProgram() {
    const fs::path program = folder_ / "recording-launcher";
    // The script writes to ".part" and then renames it, so a waiter that sees ".arguments" always
    // finds it complete.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.part\"\n"
                              "mv \"$0.part\" \"$0.arguments\"\n";
    // owner_all includes the execute bit that posix_spawnp needs.
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  }

  test::TScratchDir scratch_;
  // This is initialised from scratch_, which works only because scratch_ is declared first.
  fs::path folder_ = scratch_.Path();
};

TEST_F(FreshLauncherTest, GetsTheLocationAsItsOnlyArgumentAndIsReaped) {
  const std::string program = RecordingProgram();
  SetLauncherExecutablePath(program);

  // The space and the "${platform}" text check that the location arrives as one argument,
  // unexpanded.
  const pid_t pid = StartFreshLauncher("jorv-launcher://host/app dir/${platform}.xml");
  const fs::path arguments = program + ".arguments";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(arguments); }));
  std::ifstream in(arguments);
  std::string count, location;
  std::getline(in, count);
  std::getline(in, location);
  // A count of "1" shows that the space did not split the location into two arguments.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(location, "jorv-launcher://host/app dir/${platform}.xml");

  // A zombie still answers kill(pid, 0); a reaped process does not.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// A descriptor left open here (a socket, the lock file, a pipe) must not live on in
// the new launcher: the write end of a pipe that it kept would keep the pipe open.
TEST_F(FreshLauncherTest, InheritsNoDescriptorBeyondTheStandardOnes) {
  const fs::path program = folder_ / "waiting-launcher";
  std::ofstream(program) << "#!/bin/sh\ntouch \"$0.started\"\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string programPath = program.string();
  SetLauncherExecutablePath(programPath);

  int ends[2];
  // pipe() sets no close-on-exec flag, so only CloseFrom in the launcher keeps the new process
  // from inheriting the ends.
  ASSERT_EQ(::pipe(ends), 0) << "without close-on-exec, as a careless library opens one";
  const pid_t pid = StartFreshLauncher("jorv-launcher://host/app.xml");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(programPath + ".started"); }));
  ::close(ends[1]);
  pollfd readEnd{ends[0], POLLIN, 0};
  const int ready = ::poll(&readEnd, 1, 5000);
  char byte = 0;
  // A read of 0 bytes means end-of-file; if poll times out after 5 s, the result is -1 and the
  // expectation below fails.
  const ssize_t read = ready == 1 ? ::read(ends[0], &byte, 1) : -1;
  ::close(ends[0]);
  EXPECT_EQ(::kill(pid, 0), 0) << "the new launcher still runs";
  EXPECT_EQ(read, 0) << "the pipe stays open while the new launcher lives";
  ::kill(pid, SIGKILL);
}

TEST_F(FreshLauncherTest, AProgramThatCannotStartRaisesAnErrorNamingIt) {
  const std::string missing = (folder_ / "no-such-launcher").string();
  SetLauncherExecutablePath(missing);
  try {
    // The path names a file that does not exist, so posix_spawnp fails and the error is expected
    // to carry the path.
    StartFreshLauncher("/tmp/a.jorv-package");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace jorv
