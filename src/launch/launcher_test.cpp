/*
 * Runs TLauncher end to end in a scratch folder. Each test writes a small shell script as the
 * program to launch, builds a launcher through MakeLauncher, starts or stops it, then drains the
 * main-thread queue until OnChanged has reported. It then checks the reported state, the lines
 * captured from MainLogger and the files the script left in the destination. Long-running children
 * write their process id to pid.out, so TearDown can end their process groups after the test.
 */
#include "launch/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/logger.h"
#include "support/drain.h"
#include "support/launch_fixtures.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A stand-in application that records its process id, then sleeps in its place.
constexpr const char* kLongRunningApp = "#!/bin/bash\necho $$ > pid.out\nexec sleep 60\n";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destination_ = folder_.Path() + "app/";
    std::filesystem::create_directories(destination_);
    descriptor_.App = "Demo";
    descriptor_.Destination = destination_;
    descriptor_.LaunchPath = "run";
    // Clears records left by earlier tests so that log_ holds only lines written during this test.
    MainLogger().GetAllAndClear();
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { log_.push_back(line); };
  }

  void TearDown() override {
    // Detaches the handler before the fixture is destroyed, so later records are never pushed into
    // a dead log_.
    MainLogger().OnRecordAdded = nullptr;
    // A negated id signals the whole process group whose id is pid, which also reaches anything
    // the script started.
    for (pid_t pid : started_) ::kill(-pid, SIGKILL);
  }

  std::unique_ptr<TLauncher> MakeLauncher() {
    auto launcher = std::make_unique<TLauncher>();
    launcher->Plan =
        LaunchPlanOf(descriptor_, TDestination(descriptor_.Destination), applicationArguments_);
    launcher->OnChanged = [this](TLauncher&, TLauncherState state) { states_.push_back(state); };
    return launcher;
  }

  // Drains the main-thread queue until the launcher has reported; its state.
  std::optional<TLauncherState> Outcome() {
    // DrainUntil returns false when it gives up. The nullopt then makes the EXPECT_EQ in the
    // caller fail with a readable mismatch instead of reading front() of an empty vector.
    if (!test::DrainUntil([&] { return !states_.empty(); })) return std::nullopt;
    return states_.front();
  }

  // The id of a running kLongRunningApp, once it has written it.
  pid_t StartedChild() {
    const std::string path = destination_ + "pid.out";
    // Waits for a non-empty file rather than for the file to exist: the shell creates pid.out
    // before echo writes the id, so an early read could find it empty.
    EXPECT_TRUE(test::DrainUntil([&] {
      struct stat info {};
      return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
    }));
    const pid_t pid = std::stoi(test::ReadFile(path));
    started_.push_back(pid);
    return pid;
  }

  bool Logged(const std::string& entry) const {
    return std::find(log_.begin(), log_.end(), entry) != log_.end();
  }

  std::string LogText() const {
    std::string text;
    // The angle brackets make leading and trailing newlines visible in a failure message.
    for (const std::string& entry : log_) text += "<" + entry + ">\n";
    return text;
  }

  test::TScratchDir folder_;
  std::string destination_;
  TDescriptorSettings descriptor_;  // the plan is made of it and the application's arguments
  std::vector<std::string> applicationArguments_;
  std::vector<std::string> log_;
  std::vector<TLauncherState> states_;
  std::vector<pid_t> started_;  // process groups ended after each test
};

TEST_F(LauncherTest, WritesTheScriptMakesItExecutableAndLogsEachStep) {
  descriptor_.Arguments = {"-Dname=a b", "-jar", "app.jar"};
  applicationArguments_ = {"x", "y z"};
  // printf '%s\0' ends each argument with a NUL, so a space inside an argument survives and can be
  // compared exactly.
  test::WriteExecutable(destination_ + "run", "#!/bin/bash\nprintf '%s\\0' \"$@\" > args.out\n");
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsDone);

  const std::string script = destination_ + "Demo.sh";
  EXPECT_EQ(test::ReadFile(script),
            "#!/bin/bash\n\n'" + destination_ + "run' '-Dname=a b' '-jar' 'app.jar' \"$@\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  EXPECT_TRUE(Logged("$ /bin/chmod +x " + script)) << LogText();
  // The logged command puts the executable and then each argument on its own line, with the
  // descriptor's arguments first and the application's last.
  EXPECT_TRUE(Logged("$ " + destination_ + "run\n-Dname=a b\n-jar\napp.jar\nx\ny z\n"))
      << LogText();
  EXPECT_EQ(test::ReadFile(destination_ + "args.out"), "-Dname=a b\0-jar\0app.jar\0x\0y z\0"s)
      << "each parameter unchanged, the launcher's own after its location; in the destination";
}

TEST_F(LauncherTest, RelaysTheChildOutputAsLines) {
  test::WriteExecutable(destination_ + "run",
                        "#!/bin/bash\n/usr/bin/printf 'one\\r\\ntwo\\nthree'\n");
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsDone);
  // The printf output has a CRLF and an unterminated last line. The test expects one record with
  // plain newlines and a final newline added.
  EXPECT_TRUE(Logged("one\ntwo\nthree\n")) << LogText();
}

TEST_F(LauncherTest, JavaExeIsTheFirstListedJavaFile) {
  descriptor_.LaunchPath = "${javaExe}";
  descriptor_.Files.emplace_back("jre/bin/java", 0, "", "", "");
  descriptor_.Files.emplace_back("java", 0, "", "", "");
  test::WriteExecutable(destination_ + "jre/bin/java", "#!/bin/bash\necho nested\n");
  test::WriteExecutable(destination_ + "java", "#!/bin/bash\necho direct\n");
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsDone);
  // jre/bin/java is listed first, yet the top-level java is chosen, so a nested path does not
  // count as a match here.
  EXPECT_TRUE(Logged("$ " + destination_ + "java\n")) << LogText();
  EXPECT_TRUE(Logged("direct\n")) << LogText();
  EXPECT_EQ(test::ReadFile(destination_ + "Demo.sh"),
            "#!/bin/bash\n\n'" + destination_ + "java'  \"$@\"\n");
}

TEST_F(LauncherTest, FailsToStartWhatCannotBeFound) {
  test::WriteExecutable(destination_ + "java", "#!/bin/bash\n");
  struct Case {
    const char* launchPath;
    std::string executable;
  };
  const Case cases[] = {
      {"${JavaExe}", destination_ + "${JavaExe}"},  // letter case counts: a plain path
      {"missing", destination_ + "missing"},
  };
  for (const Case& c : cases) {
    descriptor_.LaunchPath = c.launchPath;
    states_.clear();
    log_.clear();
    auto launcher = MakeLauncher();
    launcher->Start(true);
    EXPECT_EQ(Outcome(), lsFailed) << c.launchPath;
    EXPECT_TRUE(Logged("$ " + c.executable + "\n")) << LogText();
    EXPECT_EQ(log_.back(), "ERROR: Launching the process: Unable to start \"" + c.executable +
                               "\": No such file or directory");
  }
}

TEST_F(LauncherTest, JavaExeWithNoJavaFileFails) {
  descriptor_.LaunchPath = "${javaExe}";
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsFailed);
  EXPECT_EQ(
      log_.back(),
      "ERROR: Launching the process: Unable to start \"${javaExe}\": No such file or directory");
}

TEST_F(LauncherTest, JoinsDestinationAndLaunchPathAsTheyAre) {
  descriptor_.Destination = folder_.Path() + "app";
  // The destination has no trailing "/", so "bin/run" is joined into "appbin/run" beside it, while
  // "/bin/run" lands inside. Both scripts print the same working directory, the destination
  // itself.
  test::WriteExecutable(folder_.Path() + "app/bin/run", "#!/bin/bash\necho \"inside $PWD\"\n");
  test::WriteExecutable(folder_.Path() + "appbin/run", "#!/bin/bash\necho \"beside $PWD\"\n");
  struct Case {
    const char* launchPath;
    std::string output;
  };
  const Case cases[] = {
      {"/bin/run", "inside " + folder_.Path() + "app\n"},
      {"bin/run", "beside " + folder_.Path() + "app\n"},
  };
  for (const Case& c : cases) {
    descriptor_.LaunchPath = c.launchPath;
    states_.clear();
    auto launcher = MakeLauncher();
    launcher->Start(true);
    EXPECT_EQ(Outcome(), lsDone) << c.launchPath;
    EXPECT_TRUE(Logged(c.output)) << LogText();
  }
}

TEST_F(LauncherTest, WithoutWaitingAChildStillRunningIsLeftRunningAfterOneSecond) {
  test::WriteExecutable(destination_ + "run", kLongRunningApp);
  auto launcher = MakeLauncher();
  const Clock::time_point started = Clock::now();
  launcher->Start(false);
  EXPECT_EQ(Outcome(), lsDone);
  // With waitForExit false the outcome comes only after about one second of watching, and a child
  // still running then counts as done.
  EXPECT_GE(Clock::now() - started, 1s);
  EXPECT_TRUE(test::ProcessAlive(StartedChild()));
}

// An application that gives up at once (a missing configuration, say) must not
// look like a launch that worked: only an early end with 0 or by a signal is one.
TEST_F(LauncherTest, WithoutWaitingAnEarlyExitFailsOnlyWithACodeAbove0) {
  const struct {
    const char* ending;
    TLauncherState expected;
    std::string lastLine;
  } cases[] = {
      {"exit 3", lsFailed,
       "ERROR: Launching the process: The process is self terminated with code: 3, status: 768"},
      {"exit 0", lsDone, "early\n"},
      {"kill -9 $$", lsDone, "early\n"},
  };
  for (const auto& c : cases) {
    states_.clear();
    log_.clear();
    test::WriteExecutable(destination_ + "run",
                          "#!/bin/bash\necho early\nsleep 0.2\n" + std::string(c.ending) + "\n");
    auto launcher = MakeLauncher();
    launcher->Start(false);
    EXPECT_EQ(Outcome(), c.expected) << c.ending;
    EXPECT_TRUE(Logged("early\n")) << c.ending << LogText();
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), c.lastLine) << c.ending;
  }
}

TEST_F(LauncherTest, AFailingExitAfterTheFirstSecondFails) {
  test::WriteExecutable(destination_ + "run", "#!/bin/bash\nsleep 1.5\nexit 3\n");
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsFailed);
  EXPECT_EQ(
      log_.back(),
      "ERROR: Launching the process: The process is self terminated with code: 3, status: 768");
}

TEST_F(LauncherTest, StopWithoutKillEndsTheWatchAndLeavesTheChildRunning) {
  test::WriteExecutable(destination_ + "run", kLongRunningApp);
  auto launcher = MakeLauncher();
  launcher->Start(true);
  // Waits until the child has written its id, so Stop surely comes after the launch.
  const pid_t child = StartedChild();
  launcher->Stop(false);
  EXPECT_EQ(Outcome(), lsDone);
  EXPECT_TRUE(test::ProcessAlive(child));
}

// Once the launcher has let go, what the application writes still has somewhere
// to go: without that it would die of SIGPIPE at its next line.
TEST_F(LauncherTest, AChildWritingAfterTheWatchHasEndedLivesOn) {
  // read -t 3 holds the script for at most three seconds, giving the test time to stop and release
  // the launcher before the burst of 200 lines is written.
  test::WriteExecutable(destination_ + "run",
                        "#!/bin/bash\necho $$ > pid.out\nread -t 3 wait_for_release\n"
                        "for i in $(seq 1 200); do echo \"line $i of a chatty application\"; done\n"
                        "echo finished > done.out\n");
  auto launcher = MakeLauncher();
  launcher->Start(true);
  StartedChild();
  launcher->Stop(false);
  EXPECT_EQ(Outcome(), lsDone);
  // Destroys the launcher after the outcome, so the lines that follow are written with no launcher
  // left to read them.
  launcher.reset();
  const std::string marker = destination_ + "done.out";
  EXPECT_TRUE(test::DrainUntil([&] { return std::filesystem::exists(marker); }, 20s))
      << "the application died when its output was let go";
}

TEST_F(LauncherTest, StopWithKillEndsTheChild) {
  test::WriteExecutable(destination_ + "run", kLongRunningApp);
  auto launcher = MakeLauncher();
  launcher->Start(true);
  const pid_t child = StartedChild();
  launcher->Stop(true);
  EXPECT_EQ(Outcome(), lsFailed);
  EXPECT_EQ(log_.back(),
            "ERROR: Launching the process: The process is terminated forecefuly. Hash mismatch "
            "detected?");
  // ProcessGone needs the child reaped as well as ended, so a zombie would fail this check.
  EXPECT_TRUE(test::ProcessGone(child)) << "ended and reaped";
}

TEST_F(LauncherTest, StopBeforeStartLaunchesNothingAndReportsNothing) {
  test::WriteExecutable(destination_ + "run", kLongRunningApp);
  auto launcher = MakeLauncher();
  launcher->Stop(false);
  launcher->Start(true);
  // Waits for the worker thread and then drains for 100ms, so that any outcome queued by a run
  // would have arrived before the checks.
  launcher->Thread().WaitFor();
  test::DrainFor(100ms);
  EXPECT_TRUE(states_.empty());
  EXPECT_FALSE(std::filesystem::exists(destination_ + "Demo.sh"));
  EXPECT_FALSE(std::filesystem::exists(destination_ + "pid.out"));
  EXPECT_TRUE(log_.empty()) << LogText();
}

TEST_F(LauncherTest, ReleasingTheLauncherWhileItWatchesLeavesTheChildAndDropsTheOutcome) {
  test::WriteExecutable(destination_ + "run", kLongRunningApp);
  auto launcher = MakeLauncher();
  launcher->Start(true);
  const pid_t child = StartedChild();
  // Destroys the launcher while its watch still runs; the drain that follows gives a queued
  // outcome time to show up, had one been delivered.
  launcher.reset();
  test::DrainFor(100ms);
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(test::ProcessAlive(child));
}

TEST_F(LauncherTest, AnErrorBeforeTheChildStartsIsReported) {
  // The destination folder does not exist, so writing Demo.sh fails before any child is spawned,
  // and that error is reported as lsFailed.
  descriptor_.Destination = folder_.Path() + "missing/";
  auto launcher = MakeLauncher();
  launcher->Start(true);
  EXPECT_EQ(Outcome(), lsFailed);
  EXPECT_EQ(log_.back(), "ERROR: Launching the process: Unable to write the launch script \"" +
                             folder_.Path() + "missing/Demo.sh\": No such file or directory");
}

}  // namespace
}  // namespace jorv
