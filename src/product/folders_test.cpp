/*
 * Tests the folder functions against controlled environments. ScopedEnv sets or unsets one
 * variable for a scope and restores the previous state afterwards. InitLocations recomputes
 * CacheDir and AppDir from that environment, and a table for the build's platform gives the
 * expected results. TempDir is computed once per process, so one test uses it directly and the
 * symlink case runs in a death-test child that computes it afresh. The CreateDirWithRetries tests
 * check that missing parents are made and an existing folder is accepted, and they check the exact
 * error and minimum delay when creation cannot succeed.
 */
#include "product/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "jorv/build_config.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// This build's folders: the build host's unless JORV_PLATFORM says otherwise.
const bool kMacFolders = std::string(JORV_PLATFORM) == "macOS";

class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The previous value is saved before any change so the destructor can put it back. When the
    // variable was unset, old_ stays empty and the destructor unsets it again rather than setting
    // it to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The string overload hands value.c_str() to setenv, which copies it, so the string only needs
  // to live through the constructor.
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The name is kept as a pointer, not copied, so it must outlive the object; every use here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};
// Built for macOS: the folders below HOME; elsewhere the XDG base folders, whose
// variables count only when they hold an absolute path.
TEST(UserFolders, FollowHomeOrTheXdgVariables) {
  // Each case sets HOME and the two XDG variables (nullptr unsets one) and gives the CacheDir and
  // AppDir expected after InitLocations.
  struct Case {
    const char* home;
    const char* xdgCache;  // nullptr: unset
    const char* xdgData;
    std::string cache;
    std::string app;
  };
  // The macOS table ignores the XDG variables: with "/x/cache" and "/x/data" set, the folders
  // still follow HOME. The other table shows four things: a HOME without a trailing "/" and an XDG
  // value with one both give a single delimiter, an empty or relative XDG value falls back to the
  // HOME default, and an empty HOME gives relative folders such as ".cache/jorv-launcher/".
  const std::vector<Case> cases =
      kMacFolders
          ? std::vector<Case>{
                {"/home/ann", nullptr, nullptr,
                 "/home/ann/Library/Caches/com.jorv.cc.Jorv-Launcher/",
                 "/home/ann/Library/Application Support/"},
                {"/home/ann/", "/x/cache", "/x/data",
                 "/home/ann/Library/Caches/com.jorv.cc.Jorv-Launcher/",
                 "/home/ann/Library/Application Support/"},
                {"", nullptr, nullptr, "Library/Caches/com.jorv.cc.Jorv-Launcher/",
                 "Library/Application Support/"},
            }
          : std::vector<Case>{
                {"/home/ann", nullptr, nullptr, "/home/ann/.cache/jorv-launcher/",
                 "/home/ann/.local/share/jorv-launcher/"},
                {"/home/ann", "/x/cache", "/x/data/", "/x/cache/jorv-launcher/",
                 "/x/data/jorv-launcher/"},
                {"/home/ann", "", "relative/data", "/home/ann/.cache/jorv-launcher/",
                 "/home/ann/.local/share/jorv-launcher/"},
                {"", nullptr, nullptr, ".cache/jorv-launcher/", ".local/share/jorv-launcher/"},
            };
  // The three ScopedEnv objects are destroyed at the end of each iteration, so every case starts
  // from the process's own environment, not the previous case's.
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdgCache);
    ScopedEnv data("XDG_DATA_HOME", c.xdgData);
    InitLocations();
    EXPECT_EQ(CacheDir(), c.cache) << c.home;
    EXPECT_EQ(AppDir(), c.app) << c.home;
  }
  // Runs after the loop's last ScopedEnv has restored the environment, so later tests see CacheDir
  // and AppDir computed from the real variables again.
  InitLocations();
}

// The whole TempDir story in one process, since its value is computed once.
TEST(TempDir, CreatedOncePrivateAndNamedWith16HexDigits) {
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  // TEMP points the temporary base at the scratch folder; this takes effect only if no earlier
  // TempDir call in this process has already fixed the value.
  ScopedEnv temp("TEMP", scratch.string());
  const std::string first = TempDir();
  EXPECT_EQ(TempDir(), first);
  ASSERT_EQ(first.back(), '/');
  const fs::path folder = fs::path(first).parent_path();
  EXPECT_EQ(folder.parent_path(), scratch / "JorvLauncher");
  const std::string name = folder.filename().string();
  EXPECT_EQ(name.size(), 16u) << name;
  // Only upper-case hexadecimal digits pass, so a lower-case name fails the check.
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  // Only the permission bits are compared; 0700 leaves every right to the owner and none to group
  // or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A base folder that is a symlink (someone else's trap) is not used: the
// per-user base takes its place. Runs in a child since TempDir is computed once.
TEST(TempDirDeathTest, SymlinkedBaseFallsBackToPerUserBase) {
  // The threadsafe style starts the test binary again for the child, so the child's TempDir is
  // computed afresh instead of returning a folder the parent has already cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  fs::create_directory(scratch / "elsewhere");
  // JorvLauncher under the scratch folder is made a symlink to a real folder, which is the base
  // TempDir must refuse.
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "JorvLauncher");
  // The child exits with 0 only when its folder lies below JorvLauncher-<effective uid> and the
  // symlink's target is still empty; the empty pattern accepts any output on stderr.
  EXPECT_EXIT(
      {
        ::setenv("TEMP", scratch.c_str(), 1);
        const std::string folder = TempDir();
        const std::string expected =
            (scratch / ("JorvLauncher-" + std::to_string(::geteuid()))).string();
        std::exit(folder.rfind(expected + "/", 0) == 0 && fs::is_empty(scratch / "elsewhere") ? 0
                                                                                              : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CreateDirWithRetries, MakesParentsAndAcceptsAnExistingFolder) {
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  const std::string deep = (scratch / "a" / "b" / "c").string();
  // The three missing levels a, b and c must all be created by this one call.
  CreateDirWithRetries(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  // A second call on the folder that now exists must return without throwing.
  CreateDirWithRetries(deep);
}

TEST(CreateDirWithRetries, FailsUnderAReadOnlyParent) {
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  // A plain file as parent refuses creation even for root, who ignores modes.
  const fs::path parent = scratch / "file";
  { std::ofstream(parent) << "x"; }
  // Creation fails with "Not a directory" because the would-be parent is a regular file.
  const std::string wanted = (parent / "child").string();
  const auto started = std::chrono::steady_clock::now();
  try {
    CreateDirWithRetries(wanted);
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to create directory: \"" + wanted + "\". Not a directory");
  }
  // The lower bound only proves that the pauses happened; it puts no cap on how long the attempts
  // take.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50))
      << "five failed attempts, each followed by a pause of 10 ms";
  // Root bypasses permission bits, so the read-only case runs only for other users.
  if (::geteuid() != 0) {
    const fs::path readOnly = scratch / "ro";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(CreateDirWithRetries((readOnly / "x").string()), EInOutError);
    // Gives the owner back full rights before the scope ends.
    fs::permissions(readOnly, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace jorv
