#include "install/unzip_lazily.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "common/errors.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TZipBuilder;
using test::WriteFile;

// Identity of every item below a folder: a rewritten file shows a new inode or
// time. Folders count by inode only, since writing a file inside changes their times.
using Snapshot = std::map<std::string, std::tuple<ino_t, std::int64_t, std::int64_t>>;

Snapshot Take(const std::string& folder) {
  Snapshot snapshot;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    EXPECT_EQ(::lstat(item.path().c_str(), &status), 0);
    const auto nanoseconds = [](const timespec& time) {
      return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
    };
    const bool isFolder = S_ISDIR(status.st_mode);
    snapshot[fs::relative(item.path(), folder).string()] = {
        status.st_ino, isFolder ? 0 : nanoseconds(status.st_mtim),
        isFolder ? 0 : nanoseconds(status.st_ctim)};
  }
  return snapshot;
}

// The paths whose identity differs between two snapshots (added, removed or rewritten).
std::vector<std::string> Changed(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, identity] : after) {
    const auto old = before.find(path);
    if (old == before.end() || old->second != identity) changed.push_back(path);
  }
  for (const auto& [path, identity] : before) {
    if (!after.contains(path)) changed.push_back(path);
  }
  return changed;
}

std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed) % 253);
  return text;
}

class UnzipAllLazilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TZipBuilder()
        .Directory("jre")
        .Directory("jre/bin")
        .File("jre/bin/java", "#!/bin/sh\n", 0755)
        .File("jre/lib/modules", modules)  // several CRC blocks
        .File("jre/release", "JAVA_VERSION=\"17\"\n")
        .File("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        .File("meta-inf/lower.txt", "skipped")
        .File("Meta-Inf/mixed.txt", "skipped")
        .File("com/jorv/utils/jarpack/Main.class", "skipped")
        .File("com/jorv/utils/jarpacker.txt", "skipped: prefix without a slash")
        .File("com/jorv/utils/other.txt", "kept")
        .Write(archive);
  }

  test::TScratchDir scratch;
  const std::string archive = scratch / "jre.zip";
  const std::string output = scratch / "dest/";
  const std::string modules = Pattern(51200 * 3 + 999, 1);
};

TEST_F(UnzipAllLazilyTest, UnpacksOnceAndNeverWritesSkippedEntries) {
  ASSERT_TRUE(UnzipAllLazily(archive, output));
  EXPECT_TRUE(ReadFile(output + "jre/lib/modules") == modules);
  EXPECT_EQ(ReadFile(output + "com/jorv/utils/other.txt"), "kept");
  EXPECT_EQ(::access((output + "jre/bin/java").c_str(), X_OK), 0);
  for (const char* skipped : {"META-INF", "meta-inf", "Meta-Inf", "com/jorv/utils/jarpack",
                              "com/jorv/utils/jarpacker.txt"}) {
    EXPECT_FALSE(fs::exists(output + skipped)) << skipped;
  }
  const Snapshot before = Take(output);
  EXPECT_FALSE(UnzipAllLazily(archive, output));
  EXPECT_EQ(Changed(before, Take(output)), std::vector<std::string>{});
}

TEST_F(UnzipAllLazilyTest, RewritesOnlyTheDamagedFile) {
  struct Case {
    const char* what;
    const char* path;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"deleted", "jre/release", [](const std::string& path) { fs::remove(path); }},
      {"truncated", "jre/lib/modules",
       [](const std::string& path) { fs::resize_file(path, 51200); }},
      {"changed with its size kept", "jre/lib/modules",
       [this](const std::string& path) { WriteFile(path, Pattern(modules.size(), 2)); }},
  };
  ASSERT_TRUE(UnzipAllLazily(archive, output));
  for (const Case& c : cases) {
    const std::string path = output + c.path;
    const std::string expected = ReadFile(path);
    c.damage(path);
    const Snapshot before = Take(output);
    EXPECT_TRUE(UnzipAllLazily(archive, output)) << c.what;
    EXPECT_EQ(Changed(before, Take(output)), std::vector<std::string>{c.path}) << c.what;
    EXPECT_TRUE(ReadFile(path) == expected) << c.what;
  }
}

TEST(UnzipAllLazily, AnArchiveOfOnlyFoldersAndSkippedEntriesWritesNothing) {
  test::TScratchDir scratch;
  TZipBuilder()
      .Directory("a")
      .Directory("a/b")
      .File("META-INF/x.txt", "x")
      .File("com/jorv/utils/jarpack.txt", "x")
      .Write(scratch / "only.zip");
  EXPECT_FALSE(UnzipAllLazily(scratch / "only.zip", scratch / "dest"));
  EXPECT_FALSE(fs::exists(scratch / "dest"));
}

TEST(UnzipAllLazily, ABadArchiveRaisesAndWritesNothing) {
  test::TScratchDir scratch;
  const std::string archive = scratch / "bad.zip";
  const std::string payload(70000, 'P');
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"not a ZIP file", [&] { WriteFile(archive, "PK but not really"); }},
      {"cut in half",
       [&] {
         TZipBuilder().File("a.bin", payload).Write(archive);
         const std::string bytes = ReadFile(archive);
         WriteFile(archive, bytes.substr(0, bytes.size() / 2));
       }},
      {"damaged entry data",
       [&] {
         TZipBuilder().File("a.bin", payload, 0644, /*stored=*/true).Write(archive);
         std::string bytes = ReadFile(archive);
         bytes[bytes.find(payload) + 100] = 'X';
         WriteFile(archive, bytes);
       }},
      {"traversing entry",
       [&] { TZipBuilder().File("fine.txt", "ok").File("../escape.txt", "x").Write(archive); }},
  };
  for (const Case& c : cases) {
    fs::remove(archive);
    c.make();
    const std::string output = scratch / "dest/";
    EXPECT_THROW(UnzipAllLazily(archive, output), EZipError) << c.what;
    // The staging folder may stay; it is swept by the next run and never listed.
    const bool onlyStaging =
        fs::exists(output) && Take(output).size() == 1 && Take(output).contains(".jorv-staging");
    EXPECT_TRUE(!fs::exists(output) || fs::is_empty(output) || onlyStaging) << c.what;
    EXPECT_FALSE(fs::exists(scratch / "escape.txt")) << c.what;
  }
}

}  // namespace
}  // namespace jorv
