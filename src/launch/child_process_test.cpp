/*
 * Starts real programs and shell scripts to check how a child process behaves: parameters arrive
 * unchanged without a shell, standard error joins the output in order, standard input is a silent
 * pipe, no extra descriptor is inherited, the child leads its own process group, and exit codes
 * and raw status are reported. It also checks timed waits, termination of the whole group (with a
 * kill once the grace period runs out), release without ending the child, the output relay and
 * start-failure messages. Helpers poll against a deadline so that a slow machine does not fail a
 * check.
 */
#include "launch/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "support/launch_fixtures.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// Polls condition until it holds or 20 s pass.
bool EventuallyTrue(const std::function<bool()>& condition) {
  // The check is polled every 5 ms; only after 20 s without it holding does the helper give up and
  // return false.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads output until it holds a whole first line, which it returns.
std::string FirstLine(TChildProcess& child) {
  std::string output;
  // Each pass waits up to 1 s and then takes whatever is waiting, so a line that arrives in pieces
  // is put together across several reads before it is cut at its first line feed.
  while (output.find('\n') == std::string::npos) {
    child.WaitForOutput(1s);
    output += child.ReadAvailableOutput();
  }
  return output.substr(0, output.find('\n'));
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // An executable shell script in the temp folder.
  std::string Script(const std::string& name, std::string_view body) {
    const std::string path = folder_.Path() + name;
    test::WriteExecutable(path, "#!/bin/sh\n" + std::string(body));
    return path;
  }

  test::TScratchDir folder_;
};

TEST_F(ChildProcessTest, PassesEachParameterUnchangedAndRunsInTheWorkingFolder) {
  const std::string work = folder_.Path() + "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  const std::string script = Script("show", "pwd\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  // Spaces, "$HOME", an empty string, a quote, "*" and double quotes each come back bracketed as
  // they were: no word splitting, expansion or globbing, and the empty parameter still shows as
  // "[]".
  TChildProcess child(script, {"a b", "$HOME", "", "it's", "*", "\"q\""}, work);
  EXPECT_EQ(child.ReadOutputToEnd(), work + "\n[a b]\n[$HOME]\n[]\n[it's]\n[*]\n[\"q\"]\n");
  child.WaitForExit();
  EXPECT_EQ(child.ExitStatus(), 0);
}

TEST_F(ChildProcessTest, MergesStandardErrorIntoTheOutputInOrder) {
  TChildProcess child(Script("both", "echo out\necho err >&2\necho again\n"), {}, "");
  EXPECT_EQ(child.ReadOutputToEnd(), "out\nerr\nagain\n");
}

TEST_F(ChildProcessTest, StandardInputIsAPipeThatStaysSilent) {
  // read blocks while the owner holds the pipe and sees its end when the owner goes.
  auto child = std::make_unique<TChildProcess>(
      Script("stdin", "[ -p /dev/stdin ] && echo pipe\nread line\necho \"read $?\"\n"),
      std::vector<std::string>{}, "");
  EXPECT_EQ(FirstLine(*child), "pipe");
  // The read is blocked on the pipe nobody writes to, so the child cannot end within the 200 ms.
  EXPECT_FALSE(child->WaitForExit(200ms)) << "nothing was written to its input";
  EXPECT_EQ(child->ReadAvailableOutput(), "") << "returns at once when there is no output";
  const pid_t pid = child->Pid();
  // Destroying the owner closes the write end of the child's input, so read sees the end of input,
  // the script prints its status and ends.
  child.reset();
  EXPECT_TRUE(EventuallyTrue([&] { return test::ProcessGone(pid); }))
      << "its input ends with the owner; the ended child is reaped";
}

TEST_F(ChildProcessTest, InheritsOnlyTheStandardDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 0);
  TChildProcess child("/bin/ls", {"/proc/self/fd"}, "");
  const std::string listing = child.ReadOutputToEnd();
  ::close(stray);
  // If the descriptor opened above had been inherited, it would show here as one more number.
  EXPECT_EQ(listing, "0\n1\n2\n3\n") << "3 is the folder ls itself reads";
}

TEST_F(ChildProcessTest, LeadsItsOwnProcessGroup) {
  TChildProcess child("/bin/sleep", {"30"}, "");
  EXPECT_EQ(::getpgid(child.Pid()), child.Pid());
  EXPECT_NE(::getpgid(child.Pid()), ::getpgrp());
  child.Terminate(5s);
}

TEST_F(ChildProcessTest, ReportsTheExitCodeAndTheRawStatus) {
  struct Case {
    const char* command;
    int code;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 768},
      {"kill -TERM $$", 0, SIGTERM},
  };
  for (const Case& c : cases) {
    TChildProcess child("/bin/sh", {"-c", c.command}, "");
    child.WaitForExit();
    EXPECT_FALSE(child.Running()) << c.command;
    EXPECT_EQ(child.ExitCode(), c.code) << c.command;
    EXPECT_EQ(child.ExitStatus(), c.status) << c.command;
  }
}

TEST_F(ChildProcessTest, WaitForExitReturnsWhenTheChildEndsOrTheTimeRunsOut) {
  TChildProcess child("/bin/sh", {"-c", "read line; exit 4"}, "");
  EXPECT_FALSE(child.WaitForExit(100ms));
  EXPECT_TRUE(child.Running());
  child.Terminate(5s);
  EXPECT_TRUE(child.WaitForExit(0ms));
}

TEST_F(ChildProcessTest, TerminateEndsTheWholeGroup) {
  TChildProcess child(Script("parent", "sleep 30 &\necho $!\nwait\n"), {}, "");
  // The script prints $!, the pid of its background sleep, which shares the script's process
  // group.
  const pid_t helper = std::stoi(FirstLine(child));
  child.Terminate(5s);
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitStatus(), SIGTERM);
  EXPECT_TRUE(EventuallyTrue([&] { return !test::ProcessAlive(helper); }));
}

TEST_F(ChildProcessTest, TerminateKillsAChildThatIgnoresTheRequest) {
  // The ignored TERM is inherited by the background sleep too, so only the SIGKILL sent after the
  // 300 ms grace can end the group; the status is then 9.
  TChildProcess child(Script("stubborn", "trap '' TERM\nsleep 30 &\necho $!\nwait\n"), {}, "");
  const pid_t helper = std::stoi(FirstLine(child));
  const auto started = std::chrono::steady_clock::now();
  child.Terminate(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the grace period was given";
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitStatus(), SIGKILL);
  EXPECT_TRUE(EventuallyTrue([&] { return !test::ProcessAlive(helper); }));
}

TEST_F(ChildProcessTest, ReleasingLeavesARunningChildRunningAndReapsItOnceEnded) {
  pid_t pid = 0;
  {
    TChildProcess child("/bin/sleep", {"30"}, "");
    pid = child.Pid();
  }
  // The object is gone but the sleep keeps running, because destruction never ends the child.
  EXPECT_TRUE(test::ProcessAlive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(EventuallyTrue([&] { return test::ProcessGone(pid); })) << "no zombie is left";
}

// The relay that takes over the output is forked, so it starts with every descriptor of
// ours: it must close them, or a pipe we hold would never see its end while the child runs.
TEST_F(ChildProcessTest, TheOutputRelayKeepsNoneOfOurDescriptors) {
  int ends[2];
  // This pipe exists before the relay is forked; the child itself inherits no descriptor, so only
  // the relay could keep a copy of the write end.
  ASSERT_EQ(::pipe(ends), 0);
  const TOwnedFd readEnd(ends[0]);
  TChildProcess child("/bin/sleep", {"30"}, "");
  child.HandOverOutput();
  ::close(ends[1]);
  pollfd ready{readEnd.Get(), POLLIN, 0};
  // With every write end closed, poll reports the read end within 5000 ms and read then returns 0,
  // the end of file.
  const bool ended = ::poll(&ready, 1, 5000) == 1;
  EXPECT_TRUE(ended) << "a copy of the write end is still open";
  char byte = 0;
  if (ended) {
    EXPECT_EQ(::read(readEnd.Get(), &byte, 1), 0);
  }
  // The sleep is still running after the hand-over, so it is ended here.
  child.Terminate(5s);
}

TEST_F(ChildProcessTest, StartFailuresNameTheExecutable) {
  const std::string missing = folder_.Path() + "missing";
  const std::string noShebang = folder_.Path() + "no-shebang";
  test::WriteExecutable(noShebang, "echo started by a shell\n");
  struct Case {
    std::string executable;
    std::string workingFolder;
    std::string message;
  };
  const Case cases[] = {
      {missing, "", "Unable to start \"" + missing + "\": No such file or directory"},
      {folder_.Path(), "", "Unable to start \"" + folder_.Path() + "\": Permission denied"},
      {noShebang, "", "Unable to start \"" + noShebang + "\": Exec format error"},
      {"/bin/true", missing,
       "Unable to start \"/bin/true\": working folder \"" + missing +
           "\": No such file or directory"},
      {"/bin/true", noShebang,
       "Unable to start \"/bin/true\": working folder \"" + noShebang + "\" is not a folder"},
  };
  for (const Case& c : cases) {
    try {
      TChildProcess child(c.executable, {}, c.workingFolder);
      ADD_FAILURE() << c.executable << " started";
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace jorv
