#include "install/runtime_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/confined_dir.h"
#include "common/sha1.h"
#include "install/disk_usage.h"
#include "install/file_digests.h"
#include "install/unzip_lazily.h"
#include "support/scratch_dir.h"
#include "support/store_poisoning.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TZipBuilder;
using test::WriteFile;

const std::string kJava = "#!/bin/sh\necho java\n";
const std::string kLibrary(300000, 'L');

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

class RuntimeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    TZipBuilder()
        .File("jre/bin/java", kJava, 0755)
        .File("jre/lib/modules", kLibrary)
        .File("META-INF/MANIFEST.MF", "kept packed")
        .Write(archive_);
    digest_ = Sha256DigestText(Sha256Hex(ReadFile(archive_)));
  }

  // Unpacks the archive into destination through the store at storeRoot.
  TUnpacked UnpackThrough(const std::string& storeRoot, const std::string& destination) {
    TRuntimeStore store(storeRoot);
    TConfinedDir output(destination);
    TUnpackOptions options;
    options.ArchiveDigest = digest_;
    options.Store = &store;
    return UnpackArchive(archive_, output, options);
  }

  test::TScratchDir scratch_;
  const std::string archive_ = scratch_ / "jre.zip";
  const std::string store_ = scratch_ / "store/";
  std::string digest_;
};

// Two destinations on one archive share its files; the tree is read-only and whole
// under its digest, and a cleaning keeps it while a record uses it.
TEST_F(RuntimeStore, TwoDestinationsShareOneReadOnlyTree) {
  const TUnpacked first = UnpackThrough(store_, scratch_ / "a/");
  const TUnpacked second = UnpackThrough(store_, scratch_ / "b/");
  ASSERT_TRUE(first.Extracted);
  ASSERT_EQ(first.Files.size(), 2u);
  EXPECT_EQ(first.Files.at("jre/lib/modules").Digest, Sha256DigestText(Sha256Hex(kLibrary)));
  EXPECT_EQ(first.Files.at("jre/lib/modules").FromArchive, digest_);
  for (const char* name : {"jre/bin/java", "jre/lib/modules"}) {
    const struct stat a = StatusOf(scratch_ / "a/" + name);
    const struct stat b = StatusOf(scratch_ / "b/" + name);
    EXPECT_EQ(a.st_ino, b.st_ino) << name;
    EXPECT_EQ(a.st_nlink, 3u) << name << ": the store's and two destinations'";
    EXPECT_EQ(a.st_mode & 0222, 0u) << name << " is writable";
  }
  EXPECT_NE(StatusOf(scratch_ / "a/jre/bin/java").st_mode & 0100, 0u) << "execute bit kept";
  EXPECT_FALSE(fs::exists(scratch_ / "a/META-INF"));
  EXPECT_EQ(ReadFile(scratch_ / "b/jre/lib/modules"), kLibrary);

  TRuntimeStore store(store_);
  EXPECT_EQ(store.Trees(), std::vector<std::string>{digest_});
  const TDiskUsage a = DiskUsageOf(TConfinedDir(scratch_ / "a/"));
  const std::int64_t fileBytes = (StatusOf(scratch_ / "a/jre/bin/java").st_blocks +
                                  StatusOf(scratch_ / "a/jre/lib/modules").st_blocks) *
                                 512;
  EXPECT_EQ(a.SharedBytes, fileBytes) << "both files are shared";
  EXPECT_EQ(a.Files, 2);

  EXPECT_TRUE(store.Clean({digest_}).Removed.empty());
  const TStoreCleaning cleaning = store.Clean({});
  EXPECT_EQ(cleaning.Removed, std::vector<std::string>{digest_});
  EXPECT_LT(cleaning.BytesFreed, static_cast<std::int64_t>(kLibrary.size()))
      << "only the tree's folders are freed: both destinations still link every file";
  EXPECT_TRUE(store.Trees().empty());
  EXPECT_EQ(ReadFile(scratch_ / "a/jre/lib/modules"), kLibrary) << "a destination keeps its links";
  EXPECT_EQ(StatusOf(scratch_ / "a/jre/lib/modules").st_nlink, 2u);
}

// A tree file changed behind the store's back is caught when it is read back in
// the destination, even with its manifest rewritten to list the new bytes (the
// manifest is anybody's to write): the tree is set aside and the archive serves.
TEST_F(RuntimeStore, AChangedTreeFileIsCaughtAndTheArchiveServes) {
  const std::string tree = store_ + "sha256-" + digest_.substr(7);
  const std::string kept = tree + "/files/jre/lib/modules";
  for (const bool manifestToo : {false, true}) {
    SCOPED_TRACE(manifestToo ? "file and manifest rewritten" : "file rewritten");
    const std::string a = scratch_ / (manifestToo ? "a2/" : "a/");
    const std::string b = scratch_ / (manifestToo ? "b2/" : "b/");
    UnpackThrough(store_, a);
    ASSERT_TRUE(fs::exists(kept));
    const std::string poison(kLibrary.size(), 'X');  // same size, same file as a's
    if (manifestToo) {
      test::PoisonStoreFile(tree, "jre/lib/modules", poison);
    } else {
      ::chmod(kept.c_str(), 0644);
      WriteFile(kept, poison);
    }

    const TUnpacked second = UnpackThrough(store_, b);
    EXPECT_EQ(ReadFile(b + "jre/lib/modules"), kLibrary);
    EXPECT_EQ(second.Files.at("jre/lib/modules").Digest, Sha256DigestText(Sha256Hex(kLibrary)));
    EXPECT_FALSE(fs::exists(kept)) << "the damaged tree is set aside";
    EXPECT_TRUE(TRuntimeStore(store_).Trees().empty());

    // The next destination builds the tree anew.
    const std::string c = scratch_ / (manifestToo ? "c2/" : "c/");
    UnpackThrough(store_, c);
    EXPECT_EQ(ReadFile(kept), kLibrary);
    EXPECT_EQ(StatusOf(c + "jre/lib/modules").st_ino, StatusOf(kept).st_ino);
  }
}

// A build killed half-way leaves only a folder aside, never a tree under the
// digest; the next unpacking removes it and builds a whole tree.
TEST_F(RuntimeStore, LeftoversOfAKilledBuildNeverPassForATree) {
  const std::string half = store_ + ".building/sha256-" + digest_.substr(7) + ".0123456789ABCDEF";
  fs::create_directories(half + "/files/jre/bin");
  WriteFile(half + "/files/jre/bin/java", "half");
  TRuntimeStore store(store_);
  EXPECT_TRUE(store.Trees().empty());
  // A tree folder without its manifest (not one the store made) is not taken either.
  fs::create_directories(store_ + "sha256-" + digest_.substr(7) + "/files/jre/bin");

  UnpackThrough(store_, scratch_ / "a/");
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(ReadFile(scratch_ / "a/jre/bin/java"), kJava);
  EXPECT_EQ(store.Trees(), std::vector<std::string>{digest_});
}

// A store on another file system gives each destination a copy, checked as a link is.
TEST_F(RuntimeStore, AcrossFileSystemsEachDestinationGetsACopy) {
  char pattern[] = "/dev/shm/jorv-store-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
  const std::string other = std::string(pattern) + "/";
  struct stat here {};
  struct stat there {};
  ::stat(scratch_.Path().c_str(), &here);
  ::stat(other.c_str(), &there);
  if (here.st_dev == there.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the scratch folder's file system";
  }
  const TUnpacked unpacked = UnpackThrough(other, scratch_ / "a/");
  EXPECT_EQ(ReadFile(scratch_ / "a/jre/lib/modules"), kLibrary);
  EXPECT_EQ(StatusOf(scratch_ / "a/jre/lib/modules").st_nlink, 1u);
  EXPECT_EQ(unpacked.Files.size(), 2u);
  TRuntimeStore(other).Clean({});
  fs::remove_all(other);
}

}  // namespace
}  // namespace jorv
