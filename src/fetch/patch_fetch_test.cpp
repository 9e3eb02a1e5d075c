// Updates through patches: the real publisher makes them, a real server serves
// them, ten real downloaders apply them or fall back to the whole file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/sha1.h"
#include "fetch/downloader.h"
#include "format/document.h"
#include "support/drain.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"
#include "support/test_server.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts from a published pair of trees: lib/app.jar differs in one stretch and
// notes.txt is equal in both. The publisher writes a descriptor and a patch for them, and the
// destination holds the earlier tree, so only one file needs patching.
class PatchFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two million random bytes from seed 11. The later copy swaps 3000 of them at offset 700,000
    // for bytes from seed 12, so a patch should stay far below the file's size, as checked below.
    earlier_ = test::RandomBytes(2'000'000, 11);
    later_ = earlier_;
    later_.replace(700'000, 3000, test::RandomBytes(3000, 12));
    test::WriteFileMakingFolders(old_ / "lib/app.jar", earlier_);
    test::WriteFileMakingFolders(new_ / "lib/app.jar", later_);
    test::WriteFileMakingFolders(old_ / "notes.txt", "the same in both");
    test::WriteFileMakingFolders(new_ / "notes.txt", "the same in both");
    // The descriptor lies beside the later tree, not in it; "--exclude patches" keeps the patches
    // folder, which the delta step writes into that tree, out of the file list.
    const std::string descriptor = new_ / "../d.xml";
    const test::TProgramResult made =
        test::RunProgram({JORV_PUBLISH_EXE, "descriptor", "--output", descriptor, "--exclude",
                          "patches", "--base", server_.Url("/files"), new_.Path()});
    ASSERT_EQ(made.ExitStatus, 0) << made.Output;
    // The second run reads the descriptor, compares the earlier tree with it and writes patches
    // under new_/patches; the descriptor is read back only after this.
    const test::TProgramResult delta =
        test::RunProgram({JORV_PUBLISH_EXE, "delta", "--from", old_.Path(), "--patches",
                          new_ / "patches", "--level", "3", descriptor});
    ASSERT_EQ(delta.ExitStatus, 0) << delta.Output;
    const std::string text = test::ReadFile(descriptor);
    TSha1 ignored;
    ReadDescriptorDocument(text, VariablesAsWritten(), *settings_, ignored);
    // The indices below rely on this order: lib/app.jar at 0 with its one patch, and notes.txt at
    // 1 with none.
    ASSERT_EQ(settings_->Files.size(), 2u);
    ASSERT_EQ(settings_->Files[0].Patches.size(), 1u) << text;
    EXPECT_TRUE(settings_->Files[1].Patches.empty()) << "an unchanged file gets no patch";
    patch_ = settings_->Files[0].Patches[0];
    EXPECT_LT(patch_.Size, 20'000);
    settings_->Destination = dest_.Path();
    settings_->Folder = TDestination(dest_.Path());
    // The destination starts as the earlier tree, so the present app.jar is the patch's source.
    test::WriteFileMakingFolders(dest_ / "lib/app.jar", earlier_);
    test::WriteFileMakingFolders(dest_ / "notes.txt", "the same in both");
    // Serves the later tree, patches included, under /files/, so a patch is found at PatchPath().
    server_.ServeFolder("/files/", new_.Path());
  }

  // Ten downloaders to their end; what they logged, and what arrived in flight.
  void Run() {
    // Every log line is kept for Logged(). The hook is cleared only after the downloaders are
    // destroyed, so lines logged while they are torn down are still caught.
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { lines_.push_back(line); };
    TFileDispenser files(settings_->Files.size());
    const TFileSource source = TFileSource::Server(settings_->Base, settings_->Mirrors);
    std::vector<std::unique_ptr<TDownloader>> downloaders;
    for (int index = 1; index <= 10; ++index) {
      downloaders.push_back(std::make_unique<TDownloader>(settings_, source, files, index));
      // A 200 ms budget with 10 ms first waits lets a spoiled base be given up quickly.
      downloaders.back()->Retry = {.Budget = 200ms, .FirstDelay = 10ms};
      // Bytes reported while receiving go to received_, and values of every other state go to
      // closed_; each dsFailed event adds one to failed_.
      downloaders.back()->OnProgress = [this](TDownloader&, TState state, std::int64_t value) {
        if (state == dsReceiving) received_ += value;
        if (state != dsReceiving) closed_ += value;  // the present file's read included
        failed_ += state == dsFailed;
      };
    }
    for (auto& downloader : downloaders) downloader->Start();
    ASSERT_TRUE(test::DrainUntil(
        [&] {
          return std::all_of(downloaders.begin(), downloaders.end(),
                             [](auto& d) { return d->Thread().Finished(); });
        },
        60s));
    test::DrainFor(20ms);
    downloaders.clear();
    MainLogger().OnRecordAdded = nullptr;
  }

  bool Logged(const std::string& part) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

  std::string PatchPath() const { return "/files/" + patch_.Name; }

  test::TScratchDir old_, new_, dest_;
  test::TTestServer server_;
  // Shared with every downloader built in Run(); a test may change its Base, Mirrors or Files
  // before calling Run().
  std::shared_ptr<TVerifiedDescriptor> settings_ = std::make_shared<TVerifiedDescriptor>();
  TPatchEntry patch_;
  std::string earlier_, later_;
  std::vector<std::string> lines_;
  // Run() does not reset these; a test that runs it more than once clears them itself.
  std::int64_t received_ = 0, closed_ = 0;
  int failed_ = 0;
};

TEST_F(PatchFetchTest, ThePresentVersionIsPatchedAndTheWholeFileIsNeverFetched) {
  Run();
  EXPECT_EQ(failed_, 0);
  EXPECT_TRUE(test::ReadFile(dest_ / "lib/app.jar") == later_);
  EXPECT_EQ(server_.RequestCount(PatchPath()), 1);
  EXPECT_EQ(server_.RequestCount("/files/lib/app.jar"), 0);
  EXPECT_EQ(server_.RequestCount("/files/notes.txt"), 0);
  EXPECT_TRUE(Logged("#"));
  // The patch size is rounded to the nearest thousand bytes: a 12,600-byte patch gives (12,600 +
  // 500) / 1000 = 13, hence "13 KB instead of 2 MB".
  EXPECT_TRUE(Logged(" lib/app.jar patched from sha256:" + Sha256Hex(earlier_) + ": " +
                     std::to_string((patch_.Size + 500) / 1000) + " KB instead of 2 MB"));
  // One coherent line for the patched file: no mismatch warning, nothing fetched again.
  EXPECT_FALSE(Logged("Re-downloading")) << ::testing::PrintToString(lines_);
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& line) {
                            return line.find(" lib/app.jar") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines_);
  // In flight only the patch's bytes count; with the present file's read and the
  // closing events, every file counts its size once.
  EXPECT_LE(received_, patch_.Size);
  EXPECT_EQ(received_ + closed_, settings_->TotalSize);
  EXPECT_TRUE(fs::is_empty(dest_ / ".jorv-staging")) << "the patch and its part are gone";
}

// A patch goes through the mirrors as a file does: base serving other bytes for it
// moves it to the mirror, which patches the file.
TEST_F(PatchFetchTest, APatchThatBaseSpoilsComesFromAMirror) {
  // A second server stands as base and answers the patch's path with spoiled bytes; the fixture's
  // server, which holds the good patch, becomes the only mirror.
  test::TTestServer base;
  std::string spoiled = test::ReadFile(new_ / patch_.Name);
  // Flipping one bit of the middle byte keeps the size but changes the content.
  spoiled[spoiled.size() / 2] ^= 0x20;
  base.Respond(PatchPath(), spoiled);
  settings_->Base = base.Url("/files");
  settings_->Mirrors = {server_.Url("/files")};
  Run();
  EXPECT_EQ(failed_, 0);
  EXPECT_TRUE(test::ReadFile(dest_ / "lib/app.jar") == later_);
  // Each server is asked for the patch exactly once: the base's bytes are refused and the mirror's
  // are used.
  EXPECT_EQ(base.RequestCount(PatchPath()), 1);
  EXPECT_EQ(server_.RequestCount(PatchPath()), 1);
  EXPECT_EQ(server_.RequestCount("/files/lib/app.jar"), 0) << "the whole file is never fetched";
  EXPECT_TRUE(Logged(" KB instead of 2 MB (from " + server_.Url("/files") + ")"))
      << ::testing::PrintToString(lines_);
}

// Every way a patch can fail ends with the whole file, fetched once, verified.
TEST_F(PatchFetchTest, AFailedPatchFallsBackToTheWholeFileOnce) {
  // One way to spoil the patch, and whether the patch should still be requested before the
  // fallback.
  struct TCase {
    const char* Name;
    std::function<void()> Spoil;
    bool PatchAsked;
  };
  const std::string served = new_ / patch_.Name;
  const std::string good = test::ReadFile(served);
  TCase cases[] = {
      {"a corrupted patch",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x20;
         test::WriteFile(served, bad);
       },
       true},
      {"a missing patch", [&] { fs::remove(served); }, true},
      {"the present version changed locally",
       [&] {
         // One changed byte means the present file no longer matches the patch's source digest, so
         // the patch is never requested and only the whole file is fetched.
         std::string changed = earlier_;
         changed[10] ^= 1;
         test::WriteFile(dest_ / "lib/app.jar", changed);
       },
       false},
      {"a patch made from other bytes under the right name",
       [&] {
         // A well-formed frame with the listed digest, against other earlier bytes:
         // its result cannot match.
         std::string other = earlier_;
         other.replace(5000, 100, test::RandomBytes(100, 13));
         test::WriteFile(dest_ / "lib/app.jar", other);
         // The entry is rewritten in the shared settings so that the listed source digest matches
         // the other bytes; each round of the loop puts patch_ back.
         const_cast<TPatchEntry&>(settings_->Files[0].Patches[0]).From = Sha256Hex(other);
       },
       true},
  };
  // Each round restores the destination file, the served patch and the patch entry before
  // spoiling. Requests are counted as differences because the server's counts accumulate over
  // rounds.
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteFile(dest_ / "lib/app.jar", earlier_);
    test::WriteFile(served, good);
    settings_->Files[0].Patches[0] = patch_;
    c.Spoil();
    const int patchAsked = server_.RequestCount(PatchPath());
    const int wholeAsked = server_.RequestCount("/files/lib/app.jar");
    lines_.clear();
    received_ = closed_ = 0;
    Run();
    EXPECT_EQ(failed_, 0);
    EXPECT_TRUE(test::ReadFile(dest_ / "lib/app.jar") == later_);
    EXPECT_EQ(server_.RequestCount(PatchPath()) - patchAsked, c.PatchAsked ? 1 : 0);
    EXPECT_EQ(server_.RequestCount("/files/lib/app.jar") - wholeAsked, 1);
    EXPECT_FALSE(Logged("patched from"));
    // The fallback line appears only when a patch was tried and failed.
    EXPECT_EQ(Logged("- fetching the whole file."), c.PatchAsked);
    EXPECT_EQ(received_ + closed_, settings_->TotalSize);
    EXPECT_TRUE(fs::is_empty(dest_ / ".jorv-staging"));
  }
}

}  // namespace
}  // namespace jorv
