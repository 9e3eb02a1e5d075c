/*
 * Tests the run that a front end drives, with a recording view in the front end's place. Each test
 * feeds the run worker results (descriptor loaded, progress, launcher changes, cancels) either
 * directly or through real downloaders against a local test server. The fixture gives every run
 * its own destination folder, a state folder through XDG_STATE_HOME, and a small shell application
 * that notes each start and its pid. Assertions read the view's fields, the session log taken out
 * of MainLogger, the lock file and the count of starts. DrainUntil and DrainFor run the
 * main-thread queue so that events posted by workers arrive. The last two tests check the summary
 * texts on their own.
 */
#include "app/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <type_traits>
#include <variant>

#include "common/errors.h"
#include "common/logger.h"
#include "common/sha1.h"
#include "common/threads.h"
#include "fetch/retry_policy.h"
#include "install/staging.h"
#include "jorv/build_config.h"
#include "support/drain.h"
#include "support/no_retries.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the run shows, as a front end would show it; a failure and a cancel
// move the session log to the "system log" (Dumps), as both front ends do.
class TRecordingView : public TRunView {
 public:
  // Each event kind updates only its own fields. TRunFailed and TRunCancelled both take the whole
  // session log out of MainLogger as an error dump, which empties the logger, so later reads of
  // the log see only what came after. The Throw hook runs last, so the event is already recorded
  // even when the hook throws.
  void Render(const TRunEvent& event) override {
    std::visit(
        [this](const auto& shown) {
          using T = std::decay_t<decltype(shown)>;
          if constexpr (std::is_same_v<T, TPhaseChanged>) {
            Label = PhaseCaption(shown.Phase);
            Button = PhaseButtonCaption(shown.Phase);
            ++Changes;
            // OnLabel runs after Label and Button are set, so it sees the phase just shown.
            if (OnLabel) OnLabel(Label);
          } else if constexpr (std::is_same_v<T, TProgressMoved>) {
            Position = shown.Position;
            Maximum = shown.Total;
            Received = shown.Received;
            ++Changes;
          } else if constexpr (std::is_same_v<T, TServerWaiting>) {
            Waits.push_back(shown.Wait);
          } else if constexpr (std::is_same_v<T, TApplicationNamed>) {
            ApplicationName = shown.Name;
          } else if constexpr (std::is_same_v<T, TFileDone>) {
            FilesDone.push_back(shown);
          } else if constexpr (std::is_same_v<T, TOfflineStarted>) {
            ++Changes;
          } else if constexpr (std::is_same_v<T, TRunFailed>) {
            // A failure puts the bar back to zero, as the failing-downloader test expects.
            Position = 0;
            ++Changes;
            Dumps.push_back({true, MainLogger().GetAllAndClear()});
            ++Failures;
            Failure = shown.Failure;
            Reason = shown.Reason;
            SessionLogPath = shown.SessionLogPath;
          } else if constexpr (std::is_same_v<T, TRunCancelled>) {
            Dumps.push_back({true, MainLogger().GetAllAndClear()});
          } else if constexpr (std::is_same_v<T, TRunDone>) {
            ++Dones;
          }
          // A new TRunEvent is built from the unpacked alternative, so the hook gets the same kind
          // of event the view received.
          if (Throw) Throw(TRunEvent(shown));
        },
        event);
  }

  // One move of the session log to the system log: Text is everything MainLogger held at that
  // moment.
  struct Dump {
    bool AsError;
    std::string Text;
  };

  // The start values match a fresh run before any event: the verifying caption and its Cancel
  // button.
  std::string Label = "Verifying...";
  std::string Button = "Cancel";
  std::int64_t Position = 0;
  std::int64_t Maximum = 0;
  std::int64_t Received = 0;
  std::vector<TServerWait> Waits;
  std::string ApplicationName;
  std::vector<TFileDone> FilesDone;
  TFailure Failure;
  std::string Reason;
  std::string SessionLogPath;
  // Counts phase, progress, offline and failure events, but not waits, names, files, cancels or
  // done. Comparing it before and after shows whether anything visible changed.
  int Changes = 0;
  std::vector<Dump> Dumps;
  // Dones and Failures count TRunDone and TRunFailed, so a test can prove an ending came exactly
  // once.
  int Dones = 0;
  int Failures = 0;
  // Lets a test look at the disk at the moment a caption is shown.
  std::function<void(const std::string&)> OnLabel;
  // Called with each event after it was recorded: may throw, as a front end that
  // cannot show it would.
  std::function<void(const TRunEvent&)> Throw;
};

// getline drops each newline, so a text ending in a newline yields its last line, and an empty
// text yields an empty string. Example: "a\nDone.\n" gives "Done.".
std::string LastLine(const std::string& text) {
  std::string line;
  std::istringstream lines(text);
  for (std::string next; std::getline(lines, next);) line = next;
  return line;
}

// The line before the failure's closing line ("Failed: ..."), which takes up to
// three lines of its own; the last line when there is none.
std::string LineBeforeClosing(const std::string& text) {
  // Keeping the text up to and including the newline before the last "Failed: " makes LastLine
  // return the line above it. Example: "x\nFATAL: y\nFailed: z" is cut to "x\nFATAL: y\n", which
  // gives "FATAL: y".
  const std::size_t closing = text.rfind("\nFailed: ");
  return LastLine(closing == std::string::npos ? text : text.substr(0, closing + 1));
}

// A missing file opens as a failed stream and counts 0, which is how Starts reports an application
// that never started.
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
  // The queue is drained and the logger emptied before the run is built, so the start-up line the
  // new run logs is the first line Log() returns.
  void SetUp() override {
    DrainMainThreadQueue();  // lines that workers of earlier tests queued before they ended
    MainLogger().GetAllAndClear();
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    destination_ = root_ / "dest";
    fs::create_directories(destination_);
    // A lifetime of "0" makes the default application end at once.
    WriteApplication("0");
    run_ = std::make_unique<TRun>(view_);
    // descriptor_ is only filled in here; it reaches the run only when a test calls
    // LoadDescriptor.
    descriptor_.Destination = destination_.string() + "/";
    descriptor_.Folder = TDestination(descriptor_.Destination);
    descriptor_.App = "demo";
    descriptor_.LaunchPath = "start.sh";
  }

  // The run is destroyed first, so its downloaders end and its lock goes; then every pid the
  // script noted is killed, so no sleeping application outlives the test.
  void TearDown() override {
    run_.reset();
    std::ifstream pidFile(destination_ / "pid");
    // The script appends, so "pid" holds one pid per start; reading stops at end of file.
    for (pid_t pid; pidFile >> pid;) ::kill(pid, SIGKILL);
  }

  void WriteApplication(const std::string& lifetime) {
    const fs::path script = destination_ / "start.sh";
    // The script writes "pid" and "started" relative to its working folder, which the tests read
    // in the destination. exec makes sleep keep the shell's pid, so the noted pid is the process
    // to kill.
    std::ofstream(script) << "#!/bin/sh\necho $$ >> pid\necho start >> started\nexec sleep "
                          << lifetime << "\n";
    // owner_all replaces the permissions, so the owner may execute the script.
    fs::permissions(script, fs::perms::owner_all);
  }

  // Lists files f1, f2, ... of these sizes, which the server holds back: the
  // downloaders stay in their transfers, and the test hands the run its events.
  void ListHeldFiles(TVerifiedDescriptor& descriptor, const std::vector<std::int64_t>& sizes) {
    // Names follow the position across the whole list, so a second call continues after the files
    // already listed (f1, f2, then f3...).
    descriptor.Base = server_.Url("/files");
    for (const std::int64_t size : sizes) {
      const std::string name = "f" + std::to_string(descriptor.Files.size() + 1);
      // The server waits ten minutes before sending headers, longer than any test, so a downloader
      // stays in its transfer until the run terminates it.
      server_.RespondSlowly("/files/" + name, "", {.BeforeHeaders = std::chrono::minutes(10)});
      descriptor.Files.emplace_back(name, size, std::string(40, 'a'), "", "");
      // A size of 0 adds nothing to TotalSize but still adds a file that the run must count.
      descriptor.TotalSize += size;
    }
  }
  void ListHeldFiles(const std::vector<std::int64_t>& sizes) { ListHeldFiles(descriptor_, sizes); }

  // The descriptor as its worker would hand it over with dlsLoaded.
  void LoadDescriptor(bool optimistic = false) {
    // Optimistic is set on the descriptor and on the start decision. A fresh shared copy is handed
    // over, so later changes to descriptor_ do not reach the run.
    descriptor_.Optimistic = optimistic;
    run_->OnDescriptorLoaded(dlsLoaded, std::make_shared<TVerifiedDescriptor>(descriptor_),
                             TStartDecision{.Optimistic = optimistic});
  }

  // True when every downloader's thread has finished, and also when the run has none.
  bool DownloadersEnded(const TRun& run) const {
    for (const auto& downloader : run.Downloaders()) {
      if (!downloader->Thread().Finished()) return false;
    }
    return true;
  }

  bool LockFileExists() const { return fs::exists(destination_ / ".lock"); }
  int Starts() const { return CountLines(destination_ / "started"); }

  // The session log so far; reading it empties the log itself.
  const std::string& Log() {
    // Each call moves what the logger gathered into log_, so repeated calls keep the whole text; a
    // Render that dumps the logger takes its lines before this can.
    log_ += MainLogger().GetAllAndClear();
    return log_;
  }

  test::TScratchDir scratch_;
  // Members start in declaration order, so scratch_ exists before root_ reads its path.
  fs::path root_ = scratch_.Path();
  fs::path destination_;
  test::TTestServer server_;  // outlives the run
  TRecordingView view_;
  TVerifiedDescriptor descriptor_;  // what LoadDescriptor hands over
  // Declared last, so it is destroyed before the server and the view it uses.
  std::unique_ptr<TRun> run_;
  std::string log_;
};

// SetUp emptied the logger before the run was built, so position 0 holds this run's start-up line.
// JORV_PLATFORM is joined with the text around it at compile time. A run that has been handed
// nothing stays in rsVerifying.
TEST_F(RunTest, TheStartUpLineNamesVersionPlatformAndProgram) {
  EXPECT_EQ(Log().rfind("Jorv Launcher v", 0), 0u) << Log();
  EXPECT_NE(Log().find(" for " JORV_PLATFORM ", running from "), std::string::npos) << Log();
  EXPECT_EQ(run_->RunState(), rsVerifying);
}

TEST_F(RunTest, AllFilesSkippedGoFromVerifyingStraightToFinishedThenLaunchAndEnd) {
  ListHeldFiles({10, 10, 10});
  LoadDescriptor();
  // Three files still start ten downloaders, numbered from 1.
  ASSERT_EQ(run_->Downloaders().size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run_->Downloaders()[i]->Index(), i + 1);
  EXPECT_TRUE(LockFileExists());

  // After two skipped files of three, the bar stands at 20 of 30, but the label stays on verifying
  // because nothing was fetched.
  run_->OnProgress(dsSkipped, 10);
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Verifying...");
  EXPECT_EQ(view_.Position, 20);
  EXPECT_EQ(view_.Maximum, 30);
  // The third skip completes every listed file: "Finished." is shown at once, while the state
  // stays rsVerifying until the launcher's later events make it rsDone.
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Finished.");
  EXPECT_EQ(view_.Button, "Hide");
  EXPECT_EQ(run_->RunState(), rsVerifying);

  // Draining lets the launcher start the application once and report done, which logs "Done." and
  // renders TRunDone without any dump.
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(LastLine(Log()), "Done.");
  EXPECT_EQ(view_.Dones, 1);
  EXPECT_TRUE(view_.Dumps.empty());

  // Destroying the run releases the lock file with it.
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
  // Each case has its own view, run and destination subfolder, named by the case's index (&c -
  // cases), so the two runs take different locks.
  for (const auto& c : cases) {
    TRecordingView view;
    TRun run(view);
    auto descriptor = std::make_shared<TVerifiedDescriptor>();
    descriptor->Destination = destination_.string() + "/" + std::to_string(&c - cases);
    descriptor->Folder = TDestination(descriptor->Destination);
    // Load sets the location; the descriptor is then handed over directly, so the location only
    // decides the caption a fetch shows: a link gives downloading, a package file unpacking.
    run.Load(c.location);
    ListHeldFiles(*descriptor, {25, 25, 25, 25});
    run.OnDescriptorLoaded(dlsLoaded, descriptor);
    // A skip keeps the verifying phase; the first dsFetched switches to rsFetching and its
    // caption, and a second one keeps it. BytesDone sums skipped and fetched bytes: 10 + 10 + 10 =
    // 30.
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

// Completion is counted in verified files: a run without any would wait forever.
TEST_F(RunTest, ADescriptorWithoutFilesFailsWithAMessage) {
  // With no file listed, the run fails inside the hand-over, before any downloader or lock exists,
  // with the FATAL line just above the closing line.
  LoadDescriptor();
  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Failures, 1);
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(LockFileExists());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text),
            "FATAL: The descriptor lists no file: there is nothing to install or start.");
  // 300 ms of draining would give an application started by mistake time to note its start.
  test::DrainFor(300ms);
  EXPECT_EQ(Starts(), 0) << "the application is not started";
}

// Bytes that add up to the total do not complete a run while a file of size 0 is
// still to come; the completion happens once.
TEST_F(RunTest, EveryFileCountsIncludingEmptyOnesAndTheRunCompletesOnce) {
  // Sizes 10, 0 and 0 total 10. After the first fetch BytesDone equals the total with two files
  // still out, so completion must count files, not bytes.
  ListHeldFiles({10, 0, 0});
  LoadDescriptor();
  run_->OnProgress(dsFetched, 10);
  EXPECT_EQ(run_->BytesDone(), 10) << "the bytes add up to the total";
  EXPECT_EQ(view_.Label, "Downloading...") << "two files still to come";
  run_->OnProgress(dsSkipped, 0);
  EXPECT_EQ(view_.Label, "Downloading...") << "one file still to come";
  run_->OnProgress(dsFetched, 0);
  EXPECT_EQ(view_.Label, "Finished.");
  EXPECT_EQ(view_.Button, "Hide");
  // Clearing the label makes a second "Finished." visible: one more event after the last file must
  // leave it empty.
  view_.Label.clear();
  run_->OnProgress(dsFetched, 0);
  EXPECT_EQ(view_.Label, "") << "no second completion";

  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  test::DrainFor(300ms);
  EXPECT_EQ(Starts(), 1);
}

// The real downloaders and a real server: the empty file comes last, and the run
// must not say "Finished." or start the application before it is in place.
TEST_F(RunTest, AnEmptyFileStillToComeHoldsTheCompletionBack) {
  // Real downloaders fetch a and b. b's handler pauses 1.5 s and then answers with no body, so the
  // empty file is the last to land.
  const std::string ten = "0123456789";
  server_.Respond("/real/a", ten);
  server_.Handle("/real/b", [&](const httplib::Request&, httplib::Response& response) {
    server_.Pause(1500ms);
    response.set_content("", "application/octet-stream");
  });
  descriptor_.Base = server_.Url("/real");
  descriptor_.Files.emplace_back("a", 10, Sha1Hex(ten), "", "");
  // The digest of an empty body, so b verifies once it is written.
  descriptor_.Files.emplace_back("b", 0, Sha1Hex(""), "", "");
  descriptor_.TotalSize = 10;
  bool bWasThere = false;
  // Checks the disk at the instant "Finished." is shown: b must already exist then.
  view_.OnLabel = [&](const std::string& label) {
    if (label == "Finished.") bWasThere = fs::exists(destination_ / "b");
  };
  LoadDescriptor();
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; })) << Log();
  EXPECT_TRUE(bWasThere) << "\"Finished.\" came before b was in place";
  EXPECT_EQ(Starts(), 1);
  EXPECT_TRUE(fs::exists(destination_ / "b"));
}

TEST_F(RunTest, TotalsBeyond32BitsCompleteOnTheExact64BitSum) {
  // Each size exceeds a 32-bit int, and the two together with the one byte make 6,000,000,001,
  // which must match TotalSize exactly for completion to come.
  const std::int64_t size = 3'000'000'000;
  // Present (sparse) files, so that no disk needs the space.
  descriptor_.Base = server_.Url("/files");
  for (const auto& [name, bytes] : {std::pair{"big1", size}, {"big2", size}, {"one", 1}}) {
    std::ofstream(destination_ / name).close();
    fs::resize_file(destination_ / name, static_cast<std::uintmax_t>(bytes));
    descriptor_.Files.emplace_back(name, bytes, std::string(40, 'a'), "", "");
  }
  descriptor_.TotalSize = 2 * size + 1;
  LoadDescriptor();
  // Two fetches bring Position to 6,000,000,000 with one file still out, so the label stays on
  // downloading; the last byte then completes the run.
  run_->OnProgress(dsFetched, size);
  run_->OnProgress(dsFetched, size);
  EXPECT_EQ(view_.Position, 2 * size);
  EXPECT_EQ(view_.Label, "Downloading...");
  run_->OnProgress(dsFetched, 1);
  EXPECT_EQ(view_.Position, 2 * size + 1);
  EXPECT_EQ(view_.Maximum, 2 * size + 1);
  EXPECT_EQ(view_.Label, "Finished.");
}

// Bytes in flight move the bar; only a file's closing event can complete the run.
TEST_F(RunTest, InFlightBytesMoveTheBarButOnlyAVerifiedFileCompletes) {
  // dsReceiving adds in-flight bytes. 40 and then 60 reach the file's 100, yet only the closing
  // dsFetched of 0 bytes shows "Finished.".
  ListHeldFiles({100});
  LoadDescriptor();
  run_->OnProgress(dsReceiving, 40);
  EXPECT_EQ(run_->RunState(), rsFetching);
  EXPECT_EQ(view_.Label, "Downloading...");
  EXPECT_EQ(view_.Position, 40);
  run_->OnProgress(dsReceiving, 60);
  EXPECT_EQ(run_->BytesDone(), 100);
  EXPECT_EQ(view_.Label, "Downloading...") << "bytes in flight are not yet verified";
  run_->OnProgress(dsFetched, 0);
  EXPECT_EQ(view_.Label, "Finished.");
}

// The staging folder holds a listed file's part and validator, an unlisted file's part and package
// folder, a temporary unpack file and a link to outside the destination. Loading the descriptor
// must leave only the listed file's two names.
TEST_F(RunTest, StagingLeftoversGoAndResumablePartsStay) {
  descriptor_.Files.emplace_back("lib/app.jar", 10, std::string(40, 'a'), "", "");
  const TStagingNames kept = StagingNamesOf(descriptor_.Files[0]);
  TFileEntry unlisted("old.jar", 10, std::string(40, 'b'), "", "");
  const fs::path staging = destination_ / ".jorv-staging";
  // substr(14) drops the first 14 characters, the length of ".jorv-staging/". The file "x" inside
  // makes the created folder non-empty.
  fs::create_directories(staging / (StagingNamesOf(unlisted).FromPackage.substr(14) + "/x"));
  for (const std::string& name : {kept.Part, kept.Validator, StagingNamesOf(unlisted).Part,
                                  std::string(".jorv-staging/unpack-1234.tmp")}) {
    test::WriteFile(destination_ / name, "x");
  }
  // A directory link to root_: following it while clearing would reach dest itself, so the link
  // alone must go.
  fs::create_directory_symlink(root_, staging / "link-out");
  descriptor_.TotalSize = 10;
  LoadDescriptor();
  std::vector<std::string> left;
  // Names are read back in the same ".jorv-staging/..." form as the staging names, so the two
  // sorted lists compare directly.
  for (const auto& entry : fs::directory_iterator(staging)) {
    left.push_back(".jorv-staging/" + entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {kept.Part, kept.Validator};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(root_ / "dest")) << "a link is removed, never followed";
}

// A listed file the launcher can never install fails the run before anything is
// written: not the destination, not the lock, not a request.
TEST_F(RunTest, AReservedOrUncheckableListedFileIsRefusedBeforeAnythingIsWritten) {
  // A server of its own, so its request count covers only these runs.
  test::TTestServer server;
  const std::string sha1 = std::string(40, 'a');
  // ".lock" is refused even when written as "./.lock". The ".jorv-staging/x" entry lists a sha256
  // digest, so it is refused for its name alone. The last entry lists no digest at all.
  const struct {
    const char* name;
    std::string sha1;
    std::string sha256;
    std::string message;
  } cases[] = {
      {".lock", sha1, "", "the launcher keeps \".lock\" in its destination for itself."},
      {"./.lock", sha1, "", "the launcher keeps \".lock\" in its destination for itself."},
      {".jorv-install/record", sha1, "",
       "the launcher keeps \".jorv-install\" in its destination for itself."},
      {".jorv-staging/x", "", std::string(64, 'b'),
       "the launcher keeps \".jorv-staging\" in its destination for itself."},
      {"lib/unchecked.jar", "", "",
       "it lists neither sha1 nor sha256, so it can never be verified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingView view;
    TRun run(view);
    const fs::path fresh = root_ / "fresh";
    TVerifiedDescriptor descriptor;
    descriptor.Destination = fresh.string() + "/";
    descriptor.Folder = TDestination(descriptor.Destination);
    descriptor.Base = server.Url("/files");
    // A valid file listed first shows that the refusal stops the whole descriptor: not even
    // fine.jar is requested.
    descriptor.Files.emplace_back("lib/fine.jar", 3, sha1, "", "");
    descriptor.Files.emplace_back(c.name, 3, c.sha1, "", "", c.sha256);
    descriptor.TotalSize = 6;
    run.OnDescriptorLoaded(dlsLoaded, std::make_shared<TVerifiedDescriptor>(descriptor));
    EXPECT_EQ(run.RunState(), rsFailed);
    EXPECT_TRUE(run.Downloaders().empty());
    ASSERT_EQ(view.Dumps.size(), 1u);
    EXPECT_NE(view.Dumps[0].Text.find("FATAL: Refused file \"" + std::string(c.name) +
                                      "\": " + c.message),
              std::string::npos)
        << view.Dumps[0].Text;
    // fresh is never created, so the refusal comes before the destination is made.
    EXPECT_FALSE(fs::exists(fresh)) << "nothing written";
    EXPECT_EQ(server.Requests().size(), 0u);
  }
}

// Before the first transfer: the bytes still to fetch against the free space.
TEST_F(RunTest, ARunThatCannotFitFailsBeforeTheFirstTransfer) {
  test::TTestServer server;
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges; when it fails, the small case is passed over and the test ends as
  // skipped after the other case ran.
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") == 0;
  // Unmounts at the end of the scope, also when an ASSERT returns from the test early.
  struct TUnmount {
    const fs::path& folder;
    bool mounted;
    ~TUnmount() {
      if (mounted) ::umount(folder.c_str());
    }
  } unmount{small, mounted};
  // 1 << 60 bytes exceeds any disk's free space, and 4 MiB exceeds the 1 MiB tmpfs; both must fail
  // before a request or a lock.
  const struct {
    const char* what;
    fs::path destination;
    std::int64_t size;
  } cases[] = {
      {"more than any disk", destination_, std::int64_t{1} << 60},
      {"a 1 MiB file system", small / "dest", 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Finding "small" in the path picks out the tmpfs case.
    if (c.destination.string().find("small") != std::string::npos && !mounted) continue;
    TRecordingView view;
    TRun run(view);
    TVerifiedDescriptor descriptor;
    descriptor.Destination = c.destination.string() + "/";
    descriptor.Folder = TDestination(descriptor.Destination);
    descriptor.Base = server.Url("/files");
    descriptor.Files.emplace_back("big.bin", c.size, std::string(40, 'a'), "", "");
    descriptor.TotalSize = c.size;
    run.OnDescriptorLoaded(dlsLoaded, std::make_shared<TVerifiedDescriptor>(descriptor));
    ASSERT_EQ(view.Dumps.size(), 1u);
    const std::string log = view.Dumps[0].Text;
    EXPECT_EQ(run.RunState(), rsFailed);
    EXPECT_TRUE(run.Downloaders().empty());
    // Nothing is present yet, so the bytes needed equal the file's full size.
    EXPECT_NE(log.find("FATAL: Not enough free space in \"" + descriptor.Destination +
                       "\": " + std::to_string(c.size) + " bytes needed, "),
              std::string::npos)
        << log;
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_FALSE(fs::exists(c.destination / ".lock"));
  }
  if (!mounted) {
    GTEST_SKIP() << "no tmpfs could be mounted here: only the case on the usual disk ran";
  }
}

TEST_F(RunTest, AFailingDownloaderStopsTheOthersAndShowsTheFailure) {
  ListHeldFiles({50, 50});
  LoadDescriptor();
  // Both files claimed: two downloaders wait in their transfers.
  ASSERT_TRUE(test::DrainUntil(
      [&] {
        return std::count_if(run_->Downloaders().begin(), run_->Downloaders().end(),
                             [](const auto& d) { return !d->FileInFlight().empty(); }) == 2;
      },
      5s));
  run_->OnProgress(dsFetched, 10);
  // A FAILED line as a downloader would log it, added first so that the dump shows it just above
  // the closing line.
  MainLogger().Add("#03 lib/app.jar\r\n ^ FAILED: Unable to fetch.");
  // dsFailed fails the run: every downloader is told to terminate, the bar goes back to zero and
  // the whole session log is dumped as an error.
  run_->OnProgress(dsFailed, 0);

  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Button, "Close");
  EXPECT_EQ(view_.Position, 0);
  for (const auto& downloader : run_->Downloaders()) {
    EXPECT_TRUE(downloader->Thread().GetTerminated()) << "downloader " << downloader->Index();
  }
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_TRUE(view_.Dumps[0].AsError);
  // The closing line comes last and names the files that were still in flight.
  const std::string& dumped = view_.Dumps[0].Text;
  const std::size_t closing = dumped.find(" ^ FAILED: Unable to fetch.\nFailed: ");
  ASSERT_NE(closing, std::string::npos) << dumped;
  // The in-flight list follows the closing line. Its order depends on which downloader claimed
  // which file, so both orders are accepted.
  const std::string inFlight = dumped.substr(dumped.find("\n  not installed", closing) + 1);
  EXPECT_TRUE(inFlight == "  not installed, still in flight: f1, f2\n" ||
              inFlight == "  not installed, still in flight: f2, f1\n")
      << dumped;
  EXPECT_EQ(view_.Dumps[0].Text.rfind("Jorv Launcher v", 0), 0u) << "the whole session log";
  EXPECT_EQ(view_.Failures, 1);
  // Two downloaders are still in their transfers: the lock stays until they have ended.
  EXPECT_TRUE(LockFileExists());
  // The lock goes only after the two held transfers end; by then every downloader has finished and
  // the run holds no lock.
  ASSERT_TRUE(test::DrainUntil([&] { return !LockFileExists(); }, 5s));
  EXPECT_TRUE(DownloadersEnded(*run_)) << "the lock went before every downloader had ended";
  EXPECT_FALSE(run_->LockFile().Held());
}

// A step inside the run that throws (here the front end cannot show the application's
// name) ends the run as a failure with its FATAL line and plain words, instead of
// leaving it waiting; what the failure's own showing throws goes on to the event loop.
TEST_F(RunTest, AnExceptionInsideTheRunEndsItAsAFailure) {
  ListHeldFiles({10});
  // The view throws while the application's name is shown, which makes a step inside the
  // descriptor hand-over throw.
  view_.Throw = [](const TRunEvent& event) {
    if (std::holds_alternative<TApplicationNamed>(event)) throw Error("no room for the title");
  };
  LoadDescriptor();
  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_TRUE(run_->Failed());
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Button, "Close");
  EXPECT_EQ(view_.Failures, 1);
  // An unknown failure kind, carrying the exception's message.
  EXPECT_EQ(view_.Failure, (TFailure{TFailureKind::fkUnknown, {}, {}, "no room for the title"}));
  EXPECT_EQ(view_.Reason, run_->FailureReason());
  EXPECT_FALSE(view_.Reason.empty());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text), "FATAL: Exception - no room for the title");
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(LockFileExists());

  // Here the view throws while showing the failure itself: that exception leaves OnPackageLoaded
  // to the caller, yet the run is already failed and counted once.
  TRecordingView view;
  TRun run(view);
  view.Throw = [](const TRunEvent& event) {
    if (std::holds_alternative<TRunFailed>(event)) throw Error("cannot show it");
  };
  EXPECT_THROW(run.OnPackageLoaded(plsFailed, ""), Error);
  EXPECT_EQ(run.RunState(), rsFailed);
  EXPECT_EQ(view.Failures, 1);
}

// Each listed file in place is an event saying how it came there and what moved for it.
TEST_F(RunTest, EachFileInPlaceIsAnEventWithItsOutcomeAndTheBytesMoved) {
  const std::string ten = "0123456789";
  // "kept" is present with its matching digest and moves 0 bytes; "fetched" comes from the server
  // with its 10 bytes.
  server_.Respond("/real/fetched", ten);
  std::ofstream(destination_ / "kept") << "kept";
  descriptor_.Base = server_.Url("/real");
  descriptor_.Files.emplace_back("kept", 4, Sha1Hex("kept"), "", "");
  descriptor_.Files.emplace_back("fetched", 10, Sha1Hex(ten), "", "");
  descriptor_.TotalSize = 14;
  LoadDescriptor();
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; })) << Log();
  std::vector<TFileDone> done = view_.FilesDone;
  // Files may finish in either order, so the events are sorted by name.
  std::sort(done.begin(), done.end(),
            [](const TFileDone& a, const TFileDone& b) { return a.Name < b.Name; });
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Name, "fetched");
  EXPECT_EQ(done[0].Outcome, foFetched);
  EXPECT_EQ(done[0].BytesMoved, 10);
  EXPECT_EQ(done[1].Name, "kept");
  EXPECT_EQ(done[1].Outcome, foKept);
  EXPECT_EQ(done[1].BytesMoved, 0);
}

TEST_F(RunTest, EveryWorkerFailureTakesTheFailurePath) {
  // On a fresh run with nothing loaded, each worker's failure status takes the same path: failed
  // state, failed caption, Close button, one dump and one failure event.
  const std::vector<std::pair<const char*, std::function<void(TRun&)>>> failures = {
      {"dlsFailed", [](TRun& run) { run.OnDescriptorLoaded(dlsFailed, nullptr); }},
      {"plsFailed", [](TRun& run) { run.OnPackageLoaded(plsFailed, ""); }},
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

// A worker step that throws outside any guard of its own (here the descriptor's
// reading of a size that is no number) ends the run failed with the FATAL line,
// instead of leaving it waiting for an event that never comes.
TEST_F(RunTest, AWorkerWhoseStepThrowsFailsTheRun) {
  const fs::path document = root_ / "descriptor.xml";
  // size='12x' is no decimal number, so the descriptor worker's reading throws on its thread. The
  // failure reaches the run through the main thread, so the test drains for up to 20 s.
  std::ofstream(document) << "<jorv-launch-descriptor><file name='a.jar' size='12x' sha1='x'/>"
                             "</jorv-launch-descriptor>";
  run_->Load(document.string());
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsFailed; }, 20s));
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Failures, 1);
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text),
            "FATAL: EConvertError - Invalid size \"12x\" of file \"a.jar\": not a decimal 64-bit "
            "integer.");
}

// Throws something that is no exception class from the first post a worker thread
// makes once armed: every worker's first step logs a line, which posts to the main
// thread and wakes it, so this stands for any step that throws past the worker's own
// guards (the launcher's catches every std::exception).
class TThrowingWakeUp {
 public:
  // Installs a wake-up hook that throws an int once. exchange(false) disarms it atomically, so
  // only the first wake from a non-main thread after Arm throws, and wakes from the main thread
  // never do.
  TThrowingWakeUp() {
    SetMainThreadWakeUp([this] {
      if (!IsMainThread() && armed_.exchange(false)) throw 42;
    });
  }
  // Clears the hook, so later tests' workers wake the main thread normally.
  ~TThrowingWakeUp() { SetMainThreadWakeUp(nullptr); }
  // Armed just before a worker starts, so that worker's first logged line is the post that throws.
  void Arm() { armed_ = true; }

 private:
  std::atomic<bool> armed_{false};
};

// Three workers: the descriptor worker on an empty descriptor, the package worker on a package
// file that does not exist, and the launcher that a completed run starts.
TEST_F(RunTest, EachWorkerWhoseStepThrowsEndsTheRunFailedWithTheFatalLine) {
  const fs::path document = root_ / "descriptor.xml";
  std::ofstream(document) << "<jorv-launch-descriptor/>";
  const std::vector<std::pair<const char*, std::function<void(TRun&, TThrowingWakeUp&)>>> workers =
      {
          {"descriptor",
           [&](TRun& run, TThrowingWakeUp& wakeUp) {
             wakeUp.Arm();
             run.Load(document.string());
           }},
          {"package",
           [&](TRun& run, TThrowingWakeUp& wakeUp) {
             wakeUp.Arm();
             run.Load((root_ / "app.jorv-package").string());
           }},
          {"launcher",
           [&](TRun& run, TThrowingWakeUp& wakeUp) {
             auto descriptor = std::make_shared<TVerifiedDescriptor>();
             descriptor->Destination = destination_.string() + "/";
             descriptor->Folder = TDestination(descriptor->Destination);
             descriptor->App = "demo";
             descriptor->LaunchPath = "start.sh";
             ListHeldFiles(*descriptor, {10});
             // The count taken before the hand-over lets the wait see the run's own request for
             // f1.
             const int asked = server_.RequestCount("/files/f1");
             run.OnDescriptorLoaded(dlsLoaded, descriptor);
             // Nine downloaders find nothing to do; the tenth waits for its file
             // without a word.
             ASSERT_TRUE(test::DrainUntil([&] {
               int ended = 0;
               for (const auto& downloader : run.Downloaders()) {
                 ended += downloader->Thread().Finished();
               }
               return ended == 9 && server_.RequestCount("/files/f1") > asked;
             }));
             // A short extra drain lets the ended downloaders' queued lines pass before arming, so
             // the armed post comes from the launcher.
             test::DrainFor(100ms);
             wakeUp.Arm();
             run.OnProgress(dsSkipped, 10);  // starts the launcher
           }},
      };
  for (const auto& [name, start] : workers) {
    TRecordingView view;
    {
      TRun run(view);
      TThrowingWakeUp wakeUp;
      start(run, wakeUp);
      EXPECT_TRUE(test::DrainUntil([&] { return run.RunState() == rsFailed; }, 20s)) << name;
      EXPECT_EQ(view.Label, "Failed.") << name;
      EXPECT_EQ(view.Failures, 1) << name;
      ASSERT_EQ(view.Dumps.size(), 1u) << name;
      // A thrown int is no exception class, so the FATAL line names an exception of unknown type.
      EXPECT_EQ(LineBeforeClosing(view.Dumps[0].Text),
                "FATAL: Exception - an exception of unknown type")
          << name;
    }
    // In none of the three cases may the application start.
    EXPECT_EQ(Starts(), 0) << name;
  }
}

TEST_F(RunTest, EventsAfterAFailureOrACancelChangeNothingButLsDoneEndsACancelledRun) {
  const std::vector<std::pair<const char*, std::function<void(TRun&)>>> endings = {
      {"failure", [](TRun& run) { run.OnProgress(dsFailed, 0); }},
      {"cancel", [](TRun& run) { run.CancelByUser(); }},
  };
  // After a failure or a cancel, further worker events and a second cancel leave the view and the
  // byte count as they were; the state is rsFailed in both cases.
  for (const auto& [name, end] : endings) {
    TRecordingView view;
    TRun run(view);
    auto descriptor = std::make_shared<TVerifiedDescriptor>();
    descriptor->Destination = destination_.string() + "/" + name;
    descriptor->Folder = TDestination(descriptor->Destination);
    ListHeldFiles(*descriptor, {10, 10});
    run.OnDescriptorLoaded(dlsLoaded, descriptor);
    run.OnProgress(dsFetched, 10);
    end(run);
    // A copy of the view taken before the extra events; its counters are compared afterwards.
    const TRecordingView before = view;

    run.OnProgress(dsFetched, 10);
    run.OnProgress(dsSkipped, 10);
    run.OnProgress(dsFailed, 0);
    run.OnLauncherChanged(lsFailed);
    run.OnPackageLoaded(plsFailed, "");
    run.OnDescriptorLoaded(dlsFailed, nullptr);
    run.CancelByUser();
    EXPECT_EQ(view.Changes, before.Changes) << name;
    EXPECT_EQ(view.Label, before.Label) << name;
    EXPECT_EQ(view.Dumps.size(), before.Dumps.size()) << name;
    EXPECT_EQ(view.Failures, before.Failures) << name;
    EXPECT_EQ(run.BytesDone(), 10) << name;
    EXPECT_EQ(run.RunState(), rsFailed) << name;

    // lsDone is the one event that still counts: it ends a cancelled run as done and logs "Done.".
    run.OnLauncherChanged(lsDone);
    if (std::string(name) == "cancel") {
      EXPECT_EQ(run.RunState(), rsDone) << name;
      EXPECT_EQ(view.Dones, 1) << name;
      EXPECT_EQ(LastLine(MainLogger().GetAllAndClear()), "Done.") << name;
    } else {
      // An application that ended well does not turn a failed run into a success.
      EXPECT_EQ(run.RunState(), rsFailed) << name;
      EXPECT_EQ(view.Dones, 0) << name;
      EXPECT_NE(LastLine(MainLogger().GetAllAndClear()), "Done.") << name;
    }
  }
}

// An optimistic application may end before the downloaders have checked its files:
// a mismatch they find after "Done." still fails the run.
TEST_F(RunTest, AFailureFoundAfterDoneFailsTheRun) {
  ListHeldFiles({10, 10});
  // In an optimistic run the launcher may report lsDone while the second file is unchecked. The
  // run reaches rsDone, and a later dsFailed still fails it, terminates the downloaders and
  // releases the lock.
  LoadDescriptor(true);
  run_->OnProgress(dsSkipped, 10);
  run_->OnLauncherChanged(lsDone);
  ASSERT_EQ(run_->RunState(), rsDone);
  ASSERT_EQ(view_.Dones, 1);

  // After done, progress adds no bytes: BytesDone stays at 10.
  run_->OnProgress(dsSkipped, 0);
  EXPECT_EQ(run_->BytesDone(), 10) << "progress after \"Done.\" changes nothing";
  run_->OnProgress(dsFailed, 0);
  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Button, "Close");
  EXPECT_EQ(view_.Failures, 1) << "the view stops its shutdown and, headless, ends non-zero";
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_TRUE(view_.Dumps[0].AsError);
  for (const auto& downloader : run_->Downloaders()) {
    EXPECT_TRUE(downloader->Thread().GetTerminated()) << "downloader " << downloader->Index();
  }
  EXPECT_TRUE(test::DrainUntil([&] { return !LockFileExists(); }, 5s));
}

TEST_F(RunTest, CancelBeforeTheDescriptorLoadedLeavesNoLockAndNoDownloader) {
  // Cancelling before any descriptor fails the run and dumps the log, whose last line is the
  // cancel line. No phase change is rendered, so label and button keep their start values.
  run_->CancelByUser();
  EXPECT_EQ(run_->RunState(), rsFailed);
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_TRUE(view_.Dumps[0].AsError);
  EXPECT_EQ(LastLine(view_.Dumps[0].Text), "Cancelled by the User.");
  EXPECT_EQ(view_.Label, "Verifying...") << "label and button stay";
  EXPECT_EQ(view_.Button, "Cancel");

  // A descriptor still on its way while the window closes starts nothing.
  ListHeldFiles({10});
  // A descriptor arriving after the cancel starts no downloader, takes no lock and starts no
  // application.
  LoadDescriptor(true);
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(LockFileExists());
  test::DrainFor(300ms);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(RunTest, CancelDuringTheRunStopsTheDownloadersAndKeepsTheRest) {
  ListHeldFiles({50, 50});
  LoadDescriptor();
  run_->OnProgress(dsFetched, 10);
  // A cancel after some bytes tells the downloaders to terminate but renders no phase change; the
  // lock is held until the run is destroyed.
  run_->CancelByUser();
  EXPECT_EQ(view_.Label, "Downloading...");
  EXPECT_EQ(view_.Button, "Cancel");
  for (const auto& downloader : run_->Downloaders()) {
    EXPECT_TRUE(downloader->Thread().GetTerminated()) << "downloader " << downloader->Index();
  }
  EXPECT_TRUE(LockFileExists()) << "until the window is destroyed";
  run_.reset();
  EXPECT_FALSE(LockFileExists());
}

TEST_F(RunTest, ADestinationThatCannotBeMadeFailsTheRunNamingIt) {
  // /dev/null is a device, so no folder can be made below it; the run fails before it takes the
  // lock or starts downloaders.
  descriptor_.Destination = "/dev/null/app/";
  descriptor_.Folder = TDestination(descriptor_.Destination);
  ListHeldFiles({10});
  LoadDescriptor();
  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_EQ(view_.Failures, 1);
  EXPECT_TRUE(run_->Downloaders().empty());
  EXPECT_FALSE(run_->LockFile().Held());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text)
                .rfind("FATAL: EInOutError - Unable to create directory: \"/dev/null/app/\".", 0),
            0u)
      << view_.Dumps[0].Text;
}

// Cancel while a 1 GB present file is read for its digest: the bar moves during
// the read, and every downloader has ended within a second of the request.
TEST_F(RunTest, CancelDuringTheHashOfALargePresentFileEndsWithinASecond) {
  // A 1 GiB present file: reading it for its digest takes long enough to cancel in the middle of
  // the read.
  const std::int64_t size = std::int64_t{1} << 30;
  {
    std::ofstream(destination_ / "big.bin").close();
    fs::resize_file(destination_ / "big.bin", static_cast<std::uintmax_t>(size));  // sparse
  }
  descriptor_.Base = server_.Url("/files");
  descriptor_.Files.emplace_back("big.bin", size, std::string(40, 'a'), "", "");
  descriptor_.TotalSize = size;
  LoadDescriptor();
  ASSERT_TRUE(test::DrainUntil([&] { return view_.Position > 0; }, 20s)) << "the bar never moved";
  EXPECT_LT(view_.Position, size);
  EXPECT_EQ(view_.Label, "Verifying...") << "reading a present file is no download";
  const auto requested = std::chrono::steady_clock::now();
  // The downloaders must finish within a second of the cancel, and the cancel logs no FAILED line.
  ASSERT_TRUE(run_->CancelByUser());
  EXPECT_EQ(run_->RunState(), rsFailed);
  ASSERT_TRUE(test::DrainUntil([&] { return DownloadersEnded(*run_); }, 20s));
  const auto took = std::chrono::steady_clock::now() - requested;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(Log().find("FAILED"), std::string::npos) << Log();
}

TEST_F(RunTest, OptimisticRunStartsAtOnceAndLeavesTheApplicationRunningAtTheEnd) {
  // The application lives 30 s, so its pid can be checked after the run is done.
  WriteApplication("30");
  ListHeldFiles({10});
  LoadDescriptor(true);
  // The optimistic start runs the application before any file is checked, while the lock is held.
  ASSERT_TRUE(test::DrainUntil([&] { return Starts() == 1; }));
  EXPECT_TRUE(LockFileExists());
  run_->OnProgress(dsSkipped, 10);
  EXPECT_EQ(view_.Label, "Finished.");
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsDone; }));
  pid_t pid = 0;
  std::ifstream(destination_ / "pid") >> pid;
  // kill with signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the application keeps running";
}

TEST_F(RunTest, OptimisticRunEndsTheApplicationWhenADownloaderFails) {
  WriteApplication("30");
  ListHeldFiles({10});
  LoadDescriptor(true);
  ASSERT_TRUE(test::DrainUntil([&] { return Starts() == 1; }));
  pid_t pid = 0;
  ASSERT_TRUE(
      test::DrainUntil([&] { return (std::ifstream(destination_ / "pid") >> pid).good(); }));
  run_->OnProgress(dsFailed, 0);
  // A process that ended but was not yet reaped still answers kill 0, so reaping it with waitpid
  // also counts as ended.
  EXPECT_TRUE(test::DrainUntil([&] {
    int status = 0;
    return ::kill(pid, 0) != 0 || ::waitpid(pid, &status, WNOHANG) == pid;
  })) << "the application is ended";
  EXPECT_EQ(run_->RunState(), rsFailed) << "the launcher's lsFailed is ignored";
}

// Another process holds the lock of the destination for as long as it lives.
class TLockHolder {
 public:
  // Forks a child that opens the lock file, takes an exclusive flock, writes "held", reports
  // through one pipe and blocks reading the other. The constructor returns only after that report,
  // so the lock is held before the test goes on.
  explicit TLockHolder(const fs::path& lockFile) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0666);
      // 1 only when the open, the flock and the 4-byte write each succeeded.
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, "held", 4) == 4) ? 1 : 0;
      [[maybe_unused]] ssize_t io = ::write(ready[1], &ok, 1);
      char byte;
      // Returns when the parent closes its write end; the child then exits, and its lock goes with
      // it.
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
  // Closing the write end wakes the child's read with end of file; waitpid then reaps it.
  ~TLockHolder() {
    ::close(release_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  // release_[1] stays open in the parent for the holder's whole life; closing it is the release
  // signal.
  int release_[2] = {-1, -1};
};

TEST_F(RunTest, ALockHeldByAnotherProcessFailsTheRunAndIsLeftAlone) {
  const fs::path lockFile = destination_ / ".lock";
  TLockHolder other(lockFile);
  ListHeldFiles({10});
  LoadDescriptor();

  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(view_.Label, "Failed.");
  EXPECT_TRUE(run_->Downloaders().empty());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text),
            "FATAL: Unable to create a lock file: \"" + lockFile.string() +
                "\". Another instance of Jorv Launcher is running?");
  // After the run is gone, the other process's file still reads "held": the losing run neither
  // wrote nor removed it.
  run_.reset();
  std::string content;
  std::ifstream(lockFile) >> content;
  EXPECT_EQ(content, "held") << "the other process's lock file is untouched";
}

// The lock comes before the optimistic start: the loser never starts the application,
// so it has nothing to end and no hash mismatch to blame.
TEST_F(RunTest, AnOptimisticRunThatLosesTheLockNeverStartsTheApplication) {
  // Lives 30 s, so an application started by mistake would still be counted.
  WriteApplication("30");
  const fs::path lockFile = destination_ / ".lock";
  TLockHolder other(lockFile);
  ListHeldFiles({10});
  LoadDescriptor(true);

  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_TRUE(run_->Downloaders().empty());
  ASSERT_EQ(view_.Dumps.size(), 1u);
  EXPECT_EQ(LineBeforeClosing(view_.Dumps[0].Text),
            "FATAL: Unable to create a lock file: \"" + lockFile.string() +
                "\". Another instance of Jorv Launcher is running?");
  // 1.5 s of draining gives a start time to happen. None may happen, and no launch script named
  // after the application may be written.
  test::DrainFor(1500ms);
  EXPECT_EQ(Starts(), 0) << "the application was started";
  EXPECT_FALSE(fs::exists(destination_ / "demo.sh")) << "not even its launch script";
  EXPECT_EQ(Log().find("ERROR: "), std::string::npos) << Log();
}

// A location that is neither a link, an address nor a file fails at once, in words
// that say what it is and which scheme was likely meant; blanks of a paste go.
TEST_F(RunTest, AMistypedSchemeSuggestsTheNearestOne) {
  // Leading blanks and the trailing newline go before the location is kept. The scheme, one letter
  // off jorv-launcher, is suggested in the reason.
  run_->Load("  jorv-laucher://127.0.0.1:9/apps/hello.xml \n");
  EXPECT_EQ(run_->RunState(), rsFailed);
  EXPECT_EQ(run_->Location().Text, "jorv-laucher://127.0.0.1:9/apps/hello.xml");
  EXPECT_EQ(view_.Reason,
            "\"jorv-laucher://127.0.0.1:9/apps/hello.xml\" is neither a link the launcher knows, "
            "a web address nor an existing file \u2014 did you mean "
            "jorv-launcher://127.0.0.1:9/apps/hello.xml ?");
  ASSERT_EQ(view_.Dumps.size(), 1u);
  const std::string& log = view_.Dumps[0].Text;
  // The FATAL line and the closing "Failed:" line both carry the quoted location.
  EXPECT_NE(log.find("\nFATAL: Exception - \"jorv-laucher://"), std::string::npos) << log;
  EXPECT_NE(log.find("\nFailed: \"jorv-laucher://"), std::string::npos) << log;
}

// The session log goes to a file of its own per application as the lines come;
// its path is in the failure's closing line and handed to the view.
TEST_F(RunTest, TheSessionLogIsKeptInAFileNamedInTheClosingLine) {
  const std::string location = "jorv-launcher://127.0.0.1:9/apps/hello.xml";
  const fs::path file = root_ / "state/jorv-launcher/logs/127.0.0.1_9-hello.log";
  run_->Load(location);
  // Read before the run fails: the start-up line must already be on disk.
  std::ifstream early(file);
  std::string first;
  std::getline(early, first);
  EXPECT_EQ(first.rfind("Jorv Launcher v", 0), 0u) << "written from the start: " << first;
  ASSERT_TRUE(test::DrainUntil([&] { return run_->RunState() == rsFailed; }, 20s));
  // The path handed over with TRunFailed is this file, and the closing lines name it as the
  // session log.
  EXPECT_EQ(view_.SessionLogPath, file.string());
  std::ifstream in(file);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_NE(kept.str().find("Loading Descriptor: " + location), std::string::npos) << kept.str();
  EXPECT_NE(kept.str().find("Failed: cannot reach 127.0.0.1:9: connection refused"),
            std::string::npos)
      << kept.str();
  EXPECT_NE(kept.str().find("  session log: " + file.string()), std::string::npos) << kept.str();
}

// A server that is down is waited for within the budget, each wait shown, before
// the run fails in plain words.
TEST_F(RunTest, AStoppedServerIsWaitedForThenTheRunFailsSayingWhy) {
  ::setenv(kRetryBudgetVariable, "2", 1);
  // The budget of 2 is read when the run is built, then set back to 0 for later runs. The run
  // waits at least 2 s before it fails, and each wait names the attempt it waits for, from 2 on.
  TRecordingView view;
  TRun run(view);
  ::setenv(kRetryBudgetVariable, "0", 1);
  const auto started = std::chrono::steady_clock::now();
  run.Load("jorv-launcher://127.0.0.1:9/apps/hello.xml");
  ASSERT_TRUE(test::DrainUntil([&] { return run.RunState() == rsFailed; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_GE(view.Waits.size(), 2u);
  EXPECT_EQ(view.Waits[0].Attempt, 2);
  EXPECT_EQ(view.Waits[1].Attempt, 3);
  EXPECT_EQ(view.Reason,
            "cannot reach 127.0.0.1:9: connection refused \u2014 is the server running?");
  ASSERT_EQ(view.Dumps.size(), 1u);
  const std::string& log = view.Dumps[0].Text;
  // The WARNING line names the failed request, and the next line the one-second wait before
  // attempt 2.
  EXPECT_NE(log.find("\nWARNING: GET http://127.0.0.1:9/apps/hello.xml failed: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(". Waiting for the server \u2014 retrying in 1 s (attempt 2)\n"),
            std::string::npos)
      << log;
}

// A verifying run says so at its start, and at its end how many files it read.
TEST_F(RunTest, AVerifyingRunSaysHowManyFilesItReadAgain) {
  TRecordingView view;
  // Even a run that fails on a missing descriptor file logs the verify line first.
  TRun run(view, {.Verify = true});
  run.Load((root_ / "missing.xml").string());
  ASSERT_EQ(view.Dumps.size(), 1u);
  EXPECT_NE(view.Dumps[0].Text.find("\nVerify: every installed file is read again and checked "
                                    "against its digest.\n"),
            std::string::npos)
      << view.Dumps[0].Text;

  // A second run on the fixture's view. Of three files, the two skips count as read again and
  // intact, and the fetch as fetched anew.
  TRun verifying(view_, {.Verify = true});
  ListHeldFiles({10, 10, 10});
  verifying.OnDescriptorLoaded(dlsLoaded, std::make_shared<TVerifiedDescriptor>(descriptor_));
  verifying.OnProgress(dsSkipped, 10);
  verifying.OnProgress(dsSkipped, 10);
  verifying.OnProgress(dsFetched, 10);
  EXPECT_NE(Log().find("\nVerify: read 2 of 3 files again, all intact; 1 fetched anew.\n"),
            std::string::npos)
      << Log();
}

// The line before "Done." says what moved, in files and bytes.
TEST(MovedText, SaysWhatMoved) {
  // TMovedFiles is given as patched count, patched bytes, fetched count, fetched bytes, as the
  // expected texts show. 3000 prints as 3.0 kB, 120000 as 120 kB, 2000000 as 2.0 MB and 512 as 512
  // B. Parts with a count of 0 are left out, and all zero reads "all in place".
  const struct {
    std::size_t checked;
    TMovedFiles moved;
    const char* expected;
  } cases[] = {
      {41, {}, "Files: 41 checked, all in place"},
      {41, {2, 3000, 1, 2000000}, "Files: 41 checked, 2 patched (3.0 kB), 1 fetched (2.0 MB)"},
      {3, {0, 0, 3, 512}, "Files: 3 checked, 3 fetched (512 B)"},
      {3, {1, 120000, 0, 0}, "Files: 3 checked, 1 patched (120 kB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MovedText(c.checked, c.moved), c.expected);
}

// After it, which mirrors served how many of those files, when any did.
TEST(MirrorsText, SaysWhichMirrorsServedHowMany) {
  // Mirrors are listed in the order given, and their counts are summed for the total: 2 + 1 makes
  // "3 files". An empty list gives an empty text, and a total of 1 reads "file".
  const struct {
    std::vector<std::pair<std::string, std::size_t>> served;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{{"http://m1/f", 1}}, "Mirrors served 1 file: http://m1/f (1)"},
      {{{"http://m2/f", 2}, {"http://m1/f", 1}},
       "Mirrors served 3 files: http://m2/f (2), http://m1/f (1)"},
  };
  for (const auto& c : cases) {
    TMovedFiles moved;
    moved.FromMirrors = c.served;
    EXPECT_EQ(MirrorsText(moved), c.expected);
  }
}

}  // namespace
}  // namespace jorv
