#include "install/patch_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "common/sha1.h"
#include "publishing/patch_maker.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"

namespace jorv {
namespace {

using test::ReadFile;
using test::TScratchDir;
using test::WriteFile;

// A patch as jorv-publish makes it, quickly: the window given, and without the
// size known ahead (streamed) the frame keeps the window asked for.
std::string MakePatch(const std::string& earlier, const std::string& later, int windowLog,
                      bool sizeKnown = true) {
  return jorv::MakePatch(earlier, later, {3, windowLog, !sizeKnown});
}

struct TApplied {
  bool Matches = false;
  std::string Error;  // what was thrown, empty when nothing
  std::string Result;
};

class PatchApplyTest : public ::testing::Test {
 protected:
  // duringApply, when given, runs once the apply has begun.
  TApplied Apply(const std::string& earlier, const std::string& patch, const std::string& listed,
                 std::int64_t listedSize, const std::function<void()>& duringApply = {}) {
    WriteFile(dir_ / "earlier", earlier);
    WriteFile(dir_ / "patch", patch);
    ::unlink((dir_ / "result").c_str());
    const TOwnedFd old(::open((dir_ / "earlier").c_str(), O_RDONLY | O_CLOEXEC));
    const TOwnedFd bytes(::open((dir_ / "patch").c_str(), O_RDONLY | O_CLOEXEC));
    const TOwnedFd out(
        ::open((dir_ / "result").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const TFileEntry entry("a.jar", listedSize, Sha1Hex(listed), {}, {});
    TListedDigests digests(entry);
    TApplied applied;
    try {
      bool begun = false;
      applied.Matches = ApplyPatch(old.Get(), bytes.Get(), out.Get(), listedSize, digests, [&] {
        if (duringApply && !begun) duringApply();
        begun = true;
        return false;
      });
    } catch (const Error& error) {
      applied.Error = error.what();
    }
    applied.Result = ReadFile(dir_ / "result");
    return applied;
  }

  TScratchDir dir_;
};

TEST_F(PatchApplyTest, TurnsTheEarlierVersionIntoTheListedOne) {
  const std::string earlier = test::RandomBytes(3 << 20, 1);
  std::string later = earlier;
  later.replace(1 << 20, 5000, test::RandomBytes(5000, 2));  // a changed stretch
  later.insert(2 << 20, test::RandomBytes(70000, 3));        // and a new one
  const std::string patch = MakePatch(earlier, later, PatchWindowLog(earlier.size(), later.size()));
  EXPECT_LT(patch.size(), 100000u);
  const TApplied applied = Apply(earlier, patch, later, later.size());
  EXPECT_EQ(applied.Error, "");
  EXPECT_TRUE(applied.Matches);
  EXPECT_TRUE(applied.Result == later);
}

TEST_F(PatchApplyTest, AnEarlierVersionOfNoBytesIsAnEmptyPrefix) {
  const std::string later = test::RandomBytes(10000, 4) + std::string(100000, 'x');
  const TApplied applied = Apply("", MakePatch("", later, 17), later, later.size());
  EXPECT_TRUE(applied.Matches) << applied.Error;
}

// Whatever is wrong with a patch, the result is never taken for the listed file.
TEST_F(PatchApplyTest, ABadPatchNeverYieldsAMatch) {
  const std::string earlier = test::RandomBytes(1 << 20, 5);
  std::string later = earlier;
  later.replace(300000, 1000, test::RandomBytes(1000, 6));
  const int window = PatchWindowLog(earlier.size(), later.size());
  const std::string good = MakePatch(earlier, later, window);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string otherEarlier = earlier;
  otherEarlier.replace(100, 4000, test::RandomBytes(4000, 7));
  struct TCase {
    const char* Name;
    std::string Earlier;
    std::string Patch;
    std::int64_t ListedSize;
    int Throws;  // 1 throws, 0 returns false, -1 either (what the decoder makes of it)
  } cases[] = {
      {"truncated", earlier, good.substr(0, good.size() - 10), (std::int64_t)later.size(), 0},
      {"a flipped byte", earlier, flipped, (std::int64_t)later.size(), -1},
      // The frame's checksum catches what another earlier version makes.
      {"another earlier version", otherEarlier, good, (std::int64_t)later.size(), 1},
      {"bytes after the frame", earlier, good + "trailing", (std::int64_t)later.size(), 1},
      {"a result longer than listed", earlier, good, (std::int64_t)later.size() - 1, 1},
      {"a result shorter than listed", earlier, good, (std::int64_t)later.size() + 1, 0},
      {"a window above the bound", earlier, MakePatch(earlier, later, window + 3, false),
       (std::int64_t)later.size(), 1},
      {"no patch at all", earlier, test::RandomBytes(5000, 8), (std::int64_t)later.size(), 1},
      {"an empty patch", earlier, "", (std::int64_t)later.size(), 0},
  };
  for (const TCase& c : cases) {
    const TApplied applied = Apply(c.Earlier, c.Patch, later, c.ListedSize);
    EXPECT_FALSE(applied.Matches) << c.Name;
    if (c.Throws >= 0) {
      EXPECT_EQ(!applied.Error.empty(), c.Throws == 1) << c.Name << ": " << applied.Error;
    }
  }
  // The good one does match, so the cases above fail for their own fault.
  EXPECT_TRUE(Apply(earlier, good, later, later.size()).Matches);
}

// Another process may cut the earlier version short or rewrite it while the patch
// is applied: that never ends the process (as a signal would), and the result is
// never taken for the listed file.
TEST_F(PatchApplyTest, AnEarlierVersionChangedDuringTheApplyYieldsNoMatchAndNoSignal) {
  const std::string earlier = test::RandomBytes(8 << 20, 21);
  std::string later = earlier;
  later.replace(later.size() - 5000, 10, "0123456789");  // every byte before is read
  const std::string patch = MakePatch(earlier, later, PatchWindowLog(earlier.size(), later.size()));
  const std::string path = dir_ / "earlier";
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    const char* Error;
  } cases[] = {
      {"cut to nothing", [&] { ::truncate(path.c_str(), 0); },
       "The earlier version was cut short while the patch was applied."},
      {"cut in half", [&] { ::truncate(path.c_str(), earlier.size() / 2); },
       "The earlier version was cut short while the patch was applied."},
      {"rewritten", [&] { WriteFile(path, test::RandomBytes(earlier.size(), 22)); }, nullptr},
  };
  for (const TCase& c : cases) {
    const TApplied applied = Apply(earlier, patch, later, later.size(), c.Change);
    EXPECT_FALSE(applied.Matches) << c.Name;
    if (c.Error) {
      EXPECT_EQ(applied.Error, c.Error) << c.Name;
    }
  }
  EXPECT_TRUE(Apply(earlier, patch, later, later.size()).Matches);
}

TEST_F(PatchApplyTest, TheWindowBoundFollowsTheLargerSize) {
  EXPECT_EQ(PatchWindowLog(40'000'000, 41'000'000), 26);
  EXPECT_EQ(PatchWindowLog(1 << 20, 1), 21);
  EXPECT_EQ(PatchWindowLog(0, 0), 10);  // the smallest window zstd has
  EXPECT_EQ(PatchWindowLog(std::int64_t{1} << 30, 5), 31);
}

}  // namespace
}  // namespace jorv
