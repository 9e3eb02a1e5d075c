#include "app/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "common/errors.h"
#include "common/logger.h"
#include "jorv/build_config.h"
#include "support/drain.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the run shows, as the window would show it.
class TRecordingView : public TRunView {
 public:
  void SetProgressLabel(const std::string& caption) override {
    Label = caption;
    ++Changes;
  }
  void SetButtonCaption(const std::string& caption) override {
    Button = caption;
    ++Changes;
  }
  void SetProgress(std::int64_t position, std::int64_t maximum) override {
    Position = position;
    Maximum = maximum;
    ++Changes;
  }
  void ResetProgress() override {
    Position = 0;
    ++Changes;
  }
  bool LogViewExpanded() const override { return Expanded; }
  void ExpanderArrowClick() override {
    Expanded = !Expanded;
    ++Changes;
  }
  void DumpMainLoggerToTheSystemLog(bool asError) override {
    Dumps.push_back({asError, MainLogger().GetAllAndClear()});
  }
  void ArmShutdown(std::chrono::milliseconds delay) override { Shutdowns.push_back(delay); }
  void RunFailed() override { ++Failures; }

  struct Dump {
    bool AsError;
    std::string Text;
  };

  std::string Label = "Verifying...";
  std::string Button = "Cancel";
  std::int64_t Position = 0;
  std::int64_t Maximum = 0;
  bool Expanded = false;
  int Changes = 0;
  std::vector<Dump> Dumps;
  std::vector<std::chrono::milliseconds> Shutdowns;
  int Failures = 0;
};

std::string LastLine(const std::string& text) {
  std::string line;
  std::istringstream lines(text);
  for (std::string next; std::getline(lines, next);) line = next;
  return line;
}

int CountLines(const fs::path& file) {
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// A run on a real destination folder whose application is a small script that
// notes its pid in "pid" and each start in "started", then lives for `lifetime`.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainLogger().GetAllAndClear();
    destination_ = root_ / "dest";
    fs::create_directories(destination_);
    WriteApplication("0");
    run_ = std::make_unique<TRun>(view_);
    TDescriptor& descriptor = run_->Descriptor();
    descriptor.Destination = destination_.string() + "/";
    descriptor.App = "demo";
    descriptor.LaunchPath = "start.sh";
  }

  void TearDown() override {
    run_.reset();
    std::ifstream pidFile(destination_ / "pid");
    for (pid_t pid; pidFile >> pid;) ::kill(pid, SIGKILL);
  }

  void WriteApplication(const std::string& lifetime) {
    const fs::path script = destination_ / "start.sh";
    std::ofstream(script) << "#!/bin/sh\necho $$ >> pid\necho start >> started\nexec sleep "
                          << lifetime << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // The descriptor as its worker would leave it, then dlsLoaded.
  void LoadDescriptor(std::int64_t totalSize, bool optimistic = false) {
    run_->Descriptor().TotalSize = totalSize;
    run_->Descriptor().Optimistic = optimistic;
    run_->OnDescriptorLoaded(dlsLoaded);
  }

  bool LockFileExists() const { return fs::exists(destination_ / ".lock"); }
  int Starts() const { return CountLines(destination_ / "started"); }

  // The session log so far; reading it empties the log itself.
  const std::string& Log() {
    log_ += MainLogger().GetAllAndClear();
    return log_;
  }

  test::TScratchDir scratch_;
  fs::path root_ = scratch_.Path();
  fs::path destination_;
  TRecordingView view_;
  std::unique_ptr<TRun> run_;
  std::string log_;
};

TEST_F(RunTest, TheStartUpLineNamesVersionPlatformAndProgram) {
  EXPECT_EQ(Log().rfind("Jorv Launcher v", 0), 0u) << Log();
  EXPECT_NE(Log().find(" for " JORV_PLATFORM ", running from "), std::string::npos) << Log();
  EXPECT_EQ(run_->RunState(), rsVerifying);
}

TEST_F(RunTest, AllFilesSkippedGoFromVerifyingStraightToFinishedThenLaunchAndEnd) {
  LoadDescriptor(30);
  ASSERT_EQ(run_->Downloaders().size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run_->Downloaders()[i]->Index(), i + 1);
  EXPECT_TRUE(LockFileExists());

  run_->OnProgress(dsSkipped, 10);
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Verifying...");
  EXPECT_EQ(view_.Position, 20);
  EXPECT_EQ(view_.Maximum, 30);
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Finished.");
  EXPECT_EQ(view_.Button, "Hide");
  EXPECT_EQ(run_->RunState(), rsVerifying);

  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(LastLine(Log()), "Done.");
  EXPECT_EQ(view_.Shutdowns, std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_TRUE(view_.Dumps.empty());

  run_.reset();
  EXPECT_FALSE(LockFileExists()) << "released with the run";
}

TEST_F(RunTest, TheFirstFetchedFileShowsDownloadingOrUnpacking) {
  const struct {
    const char* location;
    const char* label;
  } cases[] = {
      {"jorv-launcher://127.0.0.1:9/app.xml", "Downloading..."},
      {"/nowhere/app.JORV-PACKAGE", "Unpacking..."},
  };
  for (const auto& c : cases) {
    TRecordingView view;
    TRun run(view);
    run.Descriptor().Destination = destination_.string() + "/" + std::to_string(&c - cases);
    run.Load(c.location);
    run.Descriptor().TotalSize = 100;
    run.OnDescriptorLoaded(dlsLoaded);
    run.OnProgress(dsSkipped, 10);
    EXPECT_EQ(run.RunState(), rsVerifying);
    EXPECT_EQ(view.Label, "Verifying...");
    run.OnProgress(dsFetched, 10);
    EXPECT_EQ(run.RunState(), rsFetching) << c.location;
    EXPECT_EQ(view.Label, c.label) << c.location;
    run.OnProgress(dsFetched, 10);
    EXPECT_EQ(view.Label, c.label) << c.location;
    EXPECT_EQ(run.BytesDone(), 30);
  }
}

TEST_F(RunTest, ADescriptorWithoutFilesWaitsUntilTheUserCancels) {
  LoadDescriptor(0);
  ASSERT_TRUE(test::DrainUntil([&] {
    for (const auto& downloader : run_->Downloaders()) {
      if (!downloader->Thread().Finished()) return false;
    }
    return true;
  }));
  test::DrainFor(200ms);
  EXPECT_EQ(run_->RunState(), rsVerifying);
  EXPECT_EQ(view_.Label, "Verifying...");
  EXPECT_EQ(view_.Changes, 0);
  EXPECT_EQ(Starts(), 0) << "the application is not started";

  run_->CancelByUser();
  EXPECT_EQ(run_->RunState(), rsFailed);
}

TEST_F(RunTest, FilesOfSizeZeroCompleteAtTheFirstEventAndEveryLaterOneRepeatsIt) {
  LoadDescriptor(0);
  run_->OnProgress(dsSkipped, 0);
  EXPECT_EQ(view_.Label, "Finished.");
  EXPECT_EQ(view_.Button, "Hide");
  view_.Label.clear();
  run_->OnProgress(dsFetched, 0);
  EXPECT_EQ(view_.Label, "Finished.") << "completion repeated";
  run_->OnProgress(dsSkipped, 0);

  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  test::DrainFor(300ms);
  EXPECT_EQ(Starts(), 1) << "a repeated launcher start has no effect";
}

TEST_F(RunTest, TotalsBeyond32BitsCompleteOnTheExact64BitSum) {
  const std::int64_t size = 3'000'000'000;
  LoadDescriptor(2 * size + 1);
  run_->OnProgress(dsFetched, size);
  run_->OnProgress(dsFetched, size);
  EXPECT_EQ(view_.Position, 2 * size);
  EXPECT_EQ(view_.Label, "Downloading...");
  run_->OnProgress(dsFetched, 1);
  EXPECT_EQ(view_.Position, 2 * size + 1);
  EXPECT_EQ(view_.Maximum, 2 * size + 1);
  EXPECT_EQ(view_.Label, "Finished.");
}

TEST_F(RunTest, AFailingDownloaderStopsTheOthersAndShowsTheFailure) {
  LoadDescriptor(100);
  run_->OnProgress(dsFetched, 10);
  MainLogger().Add("#03 lib/app.jar\r\n ^ FAILED: Unable to fetch.");
  run_->OnProgress(dsFailed, 0);

  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Button, "Close");
  EXPECT_EQ(view_.Position, 0);
  EXPECT_TRUE(view_.Expanded);
  for (const auto& downloader : run_->Downloaders()) {
    EXPECT_TRUE(downloader->Thread().GetTerminated()) << "downloader " << downloader->Index();
  }
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_TRUE(view_.Dumps[0].AsError);
  EXPECT_EQ(LastLine(view_.Dumps[0].Text), " ^ FAILED: Unable to fetch.");
  EXPECT_EQ(view_.Dumps[0].Text.rfind("Jorv Launcher v", 0), 0u) << "the whole session log";
  EXPECT_FALSE(LockFileExists());
  EXPECT_FALSE(run_->LockFile().Held());
  EXPECT_EQ(view_.Failures, 1);
}

TEST_F(RunTest, AnOpenLogViewStaysOpenOnFailure) {
  view_.Expanded = true;
  run_->OnPackageLoaded(plsFailed);
  EXPECT_TRUE(view_.Expanded);
  EXPECT_EQ(view_.Label, "Failed.");
}

TEST_F(RunTest, EveryWorkerFailureTakesTheFailurePath) {
  const std::vector<std::pair<const char*, std::function<void(TRun&)>>> failures = {
      {"dlsFailed", [](TRun& run) { run.OnDescriptorLoaded(dlsFailed); }},
      {"plsFailed", [](TRun& run) { run.OnPackageLoaded(plsFailed); }},
      {"lsFailed", [](TRun& run) { run.OnLauncherChanged(lsFailed); }},
      {"dsFailed", [](TRun& run) { run.OnProgress(dsFailed, 0); }},
  };
  for (const auto& [name, fail] : failures) {
    TRecordingView view;
    TRun run(view);
    fail(run);
    EXPECT_EQ(run.RunState(), rsFailed) << name;
    EXPECT_EQ(view.Label, "Failed.") << name;
    EXPECT_EQ(view.Button, "Close") << name;
    EXPECT_EQ(view.Dumps.size(), 1u) << name;
    EXPECT_EQ(view.Failures, 1) << name;
  }
}

TEST_F(RunTest, EventsAfterAFailureOrACancelChangeNothingButLsDoneStillEnds) {
  const std::vector<std::pair<const char*, std::function<void(TRun&)>>> endings = {
      {"failure", [](TRun& run) { run.OnProgress(dsFailed, 0); }},
      {"cancel", [](TRun& run) { run.CancelByUser(); }},
  };
  for (const auto& [name, end] : endings) {
    TRecordingView view;
    TRun run(view);
    run.Descriptor().Destination = destination_.string() + "/" + name;
    run.Descriptor().TotalSize = 20;
    run.OnDescriptorLoaded(dlsLoaded);
    run.OnProgress(dsFetched, 10);
    end(run);
    const TRecordingView before = view;

    run.OnProgress(dsFetched, 10);
    run.OnProgress(dsSkipped, 10);
    run.OnProgress(dsFailed, 0);
    run.OnLauncherChanged(lsFailed);
    run.OnPackageLoaded(plsFailed);
    run.OnDescriptorLoaded(dlsFailed);
    run.CancelByUser();
    EXPECT_EQ(view.Changes, before.Changes) << name;
    EXPECT_EQ(view.Label, before.Label) << name;
    EXPECT_EQ(view.Dumps.size(), before.Dumps.size()) << name;
    EXPECT_EQ(view.Failures, before.Failures) << name;
    EXPECT_EQ(run.BytesDone(), 10) << name;
    EXPECT_EQ(run.RunState(), rsFailed) << name;

    run.OnLauncherChanged(lsDone);
    EXPECT_EQ(run.RunState(), rsDone) << name;
    EXPECT_EQ(view.Shutdowns, std::vector<std::chrono::milliseconds>{1000ms}) << name;
    EXPECT_EQ(LastLine(MainLogger().GetAllAndClear()), "Done.") << name;
  }
}

TEST_F(RunTest, CancelBeforeTheDescriptorLoadedLeavesNoLockAndNoDownloader) {
  run_->CancelByUser();
  EXPECT_EQ(run_->RunState(), rsFailed);
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_TRUE(view_.Dumps[0].AsError);
  EXPECT_EQ(LastLine(view_.Dumps[0].Text), "Cancelled by the User.");
  EXPECT_EQ(view_.Label, "Verifying...") << "label and button stay";
  EXPECT_EQ(view_.Button, "Cancel");

  // A descriptor still on its way while the window closes starts nothing.
  LoadDescriptor(10, true);
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(LockFileExists());
  test::DrainFor(300ms);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(RunTest, CancelDuringTheRunStopsTheDownloadersAndKeepsTheRest) {
  LoadDescriptor(100);
  run_->OnProgress(dsFetched, 10);
  run_->CancelByUser();
  EXPECT_EQ(view_.Label, "Downloading...");
  EXPECT_EQ(view_.Button, "Cancel");
  EXPECT_FALSE(view_.Expanded);
  for (const auto& downloader : run_->Downloaders()) {
    EXPECT_TRUE(downloader->Thread().GetTerminated()) << "downloader " << downloader->Index();
  }
  EXPECT_TRUE(LockFileExists()) << "until the window is destroyed";
  run_.reset();
  EXPECT_FALSE(LockFileExists());
}

TEST_F(RunTest, AFailingDirectoryLeavesTheRunWaitingWithoutLock) {
  run_->Descriptor().Destination = "/dev/null/app/";
  run_->Descriptor().TotalSize = 10;
  EXPECT_THROW(run_->OnDescriptorLoaded(dlsLoaded), EInOutError);
  EXPECT_EQ(run_->RunState(), rsVerifying);
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(run_->LockFile().Held());
}

TEST_F(RunTest, OptimisticRunStartsAtOnceAndLeavesTheApplicationRunningAtTheEnd) {
  WriteApplication("30");
  LoadDescriptor(10, true);
  ASSERT_TRUE(test::DrainUntil([&] { return Starts() == 1; }));
  EXPECT_TRUE(LockFileExists());
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Finished.");
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  pid_t pid = 0;
  std::ifstream(destination_ / "pid") >> pid;
  EXPECT_EQ(::kill(pid, 0), 0) << "the application keeps running";
}

TEST_F(RunTest, OptimisticRunEndsTheApplicationWhenADownloaderFails) {
  WriteApplication("30");
  LoadDescriptor(10, true);
  ASSERT_TRUE(test::DrainUntil([&] { return Starts() == 1; }));
  pid_t pid = 0;
  ASSERT_TRUE(
      test::DrainUntil([&] { return (std::ifstream(destination_ / "pid") >> pid).good(); }));
  run_->OnProgress(dsFailed, 0);
  EXPECT_TRUE(test::DrainUntil([&] {
    int status = 0;
    return ::kill(pid, 0) != 0 || ::waitpid(pid, &status, WNOHANG) == pid;
  })) << "the application is ended";
  EXPECT_EQ(run_->RunState(), rsFailed) << "the launcher's lsFailed is ignored";
}

// Another process holds the lock of the destination for as long as it lives.
class TLockHolder {
 public:
  explicit TLockHolder(const fs::path& lockFile) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0666);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, "held", 4) == 4) ? 1 : 0;
      [[maybe_unused]] ssize_t io = ::write(ready[1], &ok, 1);
      char byte;
      io = ::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    ::close(ready[0]);
  }
  ~TLockHolder() {
    ::close(release_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

TEST_F(RunTest, ALockHeldByAnotherProcessFailsTheRunAndIsLeftAlone) {
  const fs::path lockFile = destination_ / ".lock";
  TLockHolder other(lockFile);
  LoadDescriptor(10);

  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_TRUE(run_->Downloaders().empty());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LastLine(view_.Dumps[0].Text), "FATAL: Unable to create a lock file: \"" +
                                               lockFile.string() +
                                               "\". Another instance of Jorv Launcher is running?");
  run_.reset();
  std::string content;
  std::ifstream(lockFile) >> content;
  EXPECT_EQ(content, "held") << "the other process's lock file is untouched";
}

TEST(LockFileName, AddsTheDelimiterOnlyWhenMissing) {
  EXPECT_EQ(LockFileName("/opt/app"), "/opt/app/.lock");
  EXPECT_EQ(LockFileName("/opt/app/"), "/opt/app/.lock");
}

}  // namespace
}  // namespace jorv
