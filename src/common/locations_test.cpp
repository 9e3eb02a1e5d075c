/*
 * Tests URL classification, location normalization, the HOME-derived user folders, the private
 * temporary folder and retried directory creation. ScopedEnv sets an environment variable for one
 * scope, then restores or removes it. Tests that change HOME call InitLocations again, so later
 * tests see folders from the real environment. TempDir is computed once per process, so the
 * symlink case runs in a death-test child.
 */
#include "common/locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/errors.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// Covers upper-case schemes and suffix, the package suffix winning over an https scheme, and the
// fall-through to utFile for an empty string and for an unknown scheme such as ftp.
TEST(DetermineURLType, Classifies) {
  struct Case {
    const char* location;
    TURLType expected;
  };
  const Case cases[] = {
      {"JORV-LAUNCHER-S://Host/app", utHttp},
      {"jorv-launcher://host/d.xml", utHttp},
      {"http://host/x", utHttp},
      {"HTTPS://host/x", utHttp},
      {"https://host/app/demo.JORV-PACKAGE", utPackage},
      {"/home/u/app.jorv-package", utPackage},
      {"", utFile},
      {"ftp://host/x", utFile},
      {"/tmp/descriptor.xml", utFile},
  };
  for (const Case& c : cases) EXPECT_EQ(DetermineURLType(c.location), c.expected) << c.location;
}

TEST(NormalizeHttpLocation, MapsSchemesAndExpandsTheFirstOccurrenceOnly) {
  struct Case {
    const char* location;
    const char* expected;
  };
  // The expected platform and version text are what this build's JorvLauncherPlatform and
  // ResourceVersionInfo give. The repeated "${platform}" case shows that the second copy stays
  // unexpanded.
  const Case cases[] = {
      {"JORV-LAUNCHER-S://Host/app", "https://Host/app"},
      {"jorv-launcher://host/${platform}/${version}/d.xml", "http://host/macOS/1.1.18.0/d.xml"},
      {"jorv-launcher://host/${PLATFORM}/${Version}", "http://host/macOS/1.1.18.0"},
      {"http://h/${platform}/${platform}", "http://h/macOS/${platform}"},
      {"https://host/?next=jorv-launcher://x", "https://host/?next=http://x"},
      {"jorv-launcher://a?jorv-launcher://b", "http://a?jorv-launcher://b"},
      {"/plain/path.jorv-package", "/plain/path.jorv-package"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeHttpLocation(c.location), c.expected) << c.location;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Keeps the earlier value, if any, so the destructor can tell a variable that was unset
    // (unsetenv) from one that held a value (setenv back).
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFolders, FollowHome) {
  {
    ScopedEnv home("HOME", "/home/ann");
    InitLocations();
    EXPECT_EQ(CacheDir(), "/home/ann/Library/Caches/com.jorv.cc.Jorv-Launcher/");
    EXPECT_EQ(AppDir(), "/home/ann/Library/Application Support/");
  }
  {
    ScopedEnv home("HOME", "");
    InitLocations();
    EXPECT_EQ(CacheDir(), "Library/Caches/com.jorv.cc.Jorv-Launcher/");
    EXPECT_EQ(AppDir(), "Library/Application Support/");
  }
  // Recomputes from the restored HOME so that later tests do not keep the fake folders.
  InitLocations();
}

// The whole TempDir story in one process, since its value is computed once.
TEST(TempDir, CreatedOncePrivateAndNamedWith16HexDigits) {
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  // TEMP is the first variable SystemTempDir reads, so the base becomes scratch/JorvLauncher.
  ScopedEnv temp("TEMP", scratch.string());
  const std::string first = TempDir();
  EXPECT_EQ(TempDir(), first);
  ASSERT_EQ(first.back(), '/');
  const fs::path folder = fs::path(first).parent_path();
  EXPECT_EQ(folder.parent_path(), scratch / "JorvLauncher");
  const std::string name = folder.filename().string();
  EXPECT_EQ(name.size(), 16u) << name;
  // The test requires upper-case hex digits only.
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A base folder that is a symlink (someone else's trap) is not used: the
// per-user base takes its place. Runs in a child since TempDir is computed once.
TEST(TempDirDeathTest, SymlinkedBaseFallsBackToPerUserBase) {
  // The threadsafe style runs the test binary afresh for the child, so the child starts with no
  // cached TempDir.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  fs::create_directory(scratch / "elsewhere");
  // scratch/JorvLauncher is a symlink, so mkdir fails and lstat reports no directory; the per-uid
  // base is used instead. An empty "elsewhere" afterwards proves nothing was created through the
  // link.
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "JorvLauncher");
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
  CreateDirWithRetries(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  // A second call on an existing directory returns without any attempt.
  CreateDirWithRetries(deep);
}

TEST(CreateDirWithRetries, FailsUnderAReadOnlyParent) {
  const test::TScratchDir scratchDir;
  const fs::path scratch = scratchDir.Path();
  // A plain file as parent refuses creation even for root, who ignores modes.
  const fs::path parent = scratch / "file";
  { std::ofstream(parent) << "x"; }
  const std::string wanted = (parent / "child").string();
  const auto started = std::chrono::steady_clock::now();
  try {
    CreateDirWithRetries(wanted);
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to create directory: \"" + wanted + "\". Not a directory");
  }
  // Five failed attempts each pause 10 ms before the sixth pass throws, so at least 50 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50))
      << "five failed attempts, each followed by a pause of 10 ms";
  // Root bypasses permission bits, so the read-only case runs only for other users; permissions
  // are restored afterwards so the scratch folder can be removed.
  if (::geteuid() != 0) {
    const fs::path readOnly = scratch / "ro";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(CreateDirWithRetries((readOnly / "x").string()), EInOutError);
    fs::permissions(readOnly, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace jorv
