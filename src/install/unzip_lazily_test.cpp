/*
 * Checks UnpackArchive and UnzipAllLazily against archives built with TZipBuilder in scratch
 * folders. Take and Changed compare inode-and-time snapshots of the destination, so each case can
 * prove exactly which files a run rewrote. The fixture archive mixes kept entries with entries
 * that stay packed, and includes a modules file spanning several blocks. The cases cover a second
 * run that writes nothing, repair of a single damaged file, broken or traversing archives, and a
 * forgery that keeps size and CRC-32. They also cover reserved names, the BeforeUnpacking hook,
 * understated sizes and a free-space bomb.
 */
#include "install/unzip_lazily.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "common/errors.h"
#include "common/files.h"
#include "common/sha1.h"
#include "format/reserved_names.h"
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
    // lstat, not stat, so a link below the folder is recorded as itself rather than as its target.
    EXPECT_EQ(::lstat(item.path().c_str(), &status), 0);
    const auto nanoseconds = [](const timespec& time) {
      // Seconds and nanoseconds are folded into one count, so a rewrite within the same second
      // still shows.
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
  // Paths that are new in after, or that have another identity there, come first, then the paths
  // only before had; a rewritten file appears once.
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
  // Neighbouring seeds differ at every byte: for i = 0, seed 1 gives 1 and seed 2 gives 2, and
  // that gap of one holds at every position.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed) % 253);
  return text;
}

class UnzipAllLazilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of the files, only java, modules, release and other.txt are written; META-INF in any letter
    // case, the jarpack folder and jarpacker.txt stay packed.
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
  // 154599 bytes, so cutting it to 51200 in RewritesOnlyTheDamagedFile changes its size.
  const std::string modules = Pattern(51200 * 3 + 999, 1);
};

TEST_F(UnzipAllLazilyTest, UnpacksOnceAndNeverWritesSkippedEntries) {
  ASSERT_TRUE(UnzipAllLazily(archive, output));
  EXPECT_TRUE(ReadFile(output + "jre/lib/modules") == modules);
  EXPECT_EQ(ReadFile(output + "com/jorv/utils/other.txt"), "kept");
  // The 0755 mode given to the builder survives extraction.
  EXPECT_EQ(::access((output + "jre/bin/java").c_str(), X_OK), 0);
  for (const char* skipped : {"META-INF", "meta-inf", "Meta-Inf", "com/jorv/utils/jarpack",
                              "com/jorv/utils/jarpacker.txt"}) {
    EXPECT_FALSE(fs::exists(output + skipped)) << skipped;
  }
  const Snapshot before = Take(output);
  // Every file is in place by size and digest, so the rerun returns false and not one inode or
  // time changes.
  EXPECT_FALSE(UnzipAllLazily(archive, output));
  EXPECT_EQ(Changed(before, Take(output)), std::vector<std::string>{});
}

TEST_F(UnzipAllLazilyTest, RewritesOnlyTheDamagedFile) {
  struct Case {
    const char* what;
    const char* path;
    std::function<void(const std::string&)> damage;
  };
  // Each damage is caught by a different check: absence, a size differing from the declared one,
  // or a digest differing at unchanged size.
  const Case cases[] = {
      {"deleted", "jre/release", [](const std::string& path) { fs::remove(path); }},
      {"truncated", "jre/lib/modules",
       [](const std::string& path) { fs::resize_file(path, 51200); }},
      {"changed with its size kept", "jre/lib/modules",
       [this](const std::string& path) { WriteFile(path, Pattern(modules.size(), 2)); }},
  };
  // One full unpack; the cases then run in turn on the same destination, each run restoring what
  // its damage undid.
  ASSERT_TRUE(UnzipAllLazily(archive, output));
  for (const Case& c : cases) {
    const std::string path = output + c.path;
    // The expected bytes are read before the damage, from the file the first run wrote.
    const std::string expected = ReadFile(path);
    c.damage(path);
    const Snapshot before = Take(output);
    EXPECT_TRUE(UnzipAllLazily(archive, output)) << c.what;
    // Only the damaged path may differ: the folders keep their inodes and the other files stay
    // untouched.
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
  // With nothing due, UnpackArchive returns before creating any folder, so dest does not appear at
  // all.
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
         // Stored, not deflated, so the payload sits verbatim in the archive and find locates it;
         // byte 100 of it is then overwritten.
         TZipBuilder().File("a.bin", payload, 0644, /*stored=*/true).Write(archive);
         std::string bytes = ReadFile(archive);
         bytes[bytes.find(payload) + 100] = 'X';
         WriteFile(archive, bytes);
       }},
      {"traversing entry",
       [&] { TZipBuilder().File("fine.txt", "ok").File("../escape.txt", "x").Write(archive); }},
  };
  for (const Case& c : cases) {
    // Removed first so that the "missing" case really has no archive.
    fs::remove(archive);
    c.make();
    const std::string output = scratch / "dest/";
    // Every case, the missing archive included, surfaces as EZipError.
    EXPECT_THROW(UnzipAllLazily(archive, output), EZipError) << c.what;
    // The staging folder may stay; it is swept by the next run and never listed.
    const bool onlyStaging =
        fs::exists(output) && Take(output).size() == 1 && Take(output).contains(".jorv-staging");
    EXPECT_TRUE(!fs::exists(output) || fs::is_empty(output) || onlyStaging) << c.what;
    // The "../escape.txt" entry must not land beside the destination.
    EXPECT_FALSE(fs::exists(scratch / "escape.txt")) << c.what;
  }
}

// Bytes changed in place with size and CRC-32 kept: only a digest of the archive's
// own bytes tells, with or without a record to compare with.
TEST_F(UnzipAllLazilyTest, AForgeryKeepingSizeAndCrcIsRestored) {
  TConfinedDir destination(output);
  // The archive digest in the "sha256:<hex>" form a record keeps; the options below are Record,
  // ArchiveDigest and BeforeUnpacking in that order.
  const std::string archiveDigest = "sha256:" + Sha256Hex(ReadFile(archive));
  const TUnpacked first = UnpackArchive(archive, destination, {nullptr, archiveDigest, {}});
  ASSERT_TRUE(first.Extracted);
  const std::string java = output + "jre/bin/java";
  ASSERT_EQ(first.Files.at("jre/bin/java").Digest, "sha256:" + Sha256Hex("#!/bin/sh\n"));
  EXPECT_EQ(first.Files.at("jre/bin/java").FromArchive, archiveDigest);
  // Folders and skipped entries get no entry in Files.
  EXPECT_EQ(first.Files.size(), 4u) << "java, modules, release, other.txt";
  TInstallRecord record;
  record.Files = first.Files;

  const std::uint32_t originalCrc = FileCRC32(output + "jre/lib/modules");
  // The forged copy keeps the length and CRC-32, as the assertions here and inside the loop check,
  // so neither can reveal it.
  const std::string forgedModules = test::ForgeKeepingCrc32(modules, 1000, "EVIL");
  ASSERT_NE(forgedModules, modules);
  ASSERT_EQ(forgedModules.size(), modules.size());
  const struct {
    const char* what;
    const TInstallRecord* record;
  } cases[] = {{"trusting the record", &record}, {"reading every file", nullptr}};
  for (const auto& c : cases) {
    // The rewrite gives the file a new identity, so even with the record it is hashed rather than
    // vouched for.
    WriteFile(output + "jre/lib/modules", forgedModules);
    ASSERT_EQ(FileCRC32(output + "jre/lib/modules"), originalCrc) << "the forgery keeps the CRC";
    const Snapshot before = Take(output);
    const TUnpacked again = UnpackArchive(archive, destination, {c.record, archiveDigest, {}});
    EXPECT_TRUE(again.Extracted) << c.what;
    EXPECT_EQ(Changed(before, Take(output)), std::vector<std::string>{"jre/lib/modules"}) << c.what;
    EXPECT_TRUE(ReadFile(output + "jre/lib/modules") == modules) << c.what;
    // The record takes the identities of the restored file, so the next case and the warm run
    // match the file as it now is.
    record.Files = again.Files;
  }
  // Unchanged: nothing is written, and the record's identities stay true.
  const Snapshot before = Take(output);
  // All four files are vouched for unread: nothing is extracted and Files equals the record.
  const TUnpacked warm = UnpackArchive(archive, destination, {&record, archiveDigest, {}});
  EXPECT_FALSE(warm.Extracted);
  EXPECT_EQ(warm.Files, record.Files);
  EXPECT_EQ(Changed(before, Take(output)), std::vector<std::string>{});
}

TEST(UnpackArchive, AReservedEntryIsRefusedBeforeAnythingIsUnpacked) {
  test::TScratchDir scratch;
  // Each is refused, whether the reserved name is the whole entry, a folder above it, or reached
  // through "./".
  for (const char* reserved :
       {".lock", ".jorv-install/record", "./.jorv-staging/x", ".jorv-locations/y"}) {
    const std::string archive = scratch / "reserved.zip";
    TZipBuilder().File("fine.txt", "ok").File(reserved, "mine now").Write(archive);
    TConfinedDir output(scratch / "dest/");
    bool named = false;
    try {
      UnpackArchive(archive, output, {});
    } catch (const EZipError& error) {
      named = std::string(error.what()) ==
              "Refused entry \"" + std::string(reserved) + "\" of archive \"" + archive +
                  "\": the launcher keeps \"" + ReservedNameOf(reserved) +
                  "\" in its destination for itself.";
      EXPECT_TRUE(named) << error.what();
    }
    EXPECT_TRUE(named) << reserved;
    // The refusal comes while targets are listed, before the destination or its staging folder is
    // created.
    EXPECT_FALSE(fs::exists(scratch / "dest")) << reserved;
  }
}

TEST(UnpackArchive, TheNamesAreToldBeforeAnythingIsWrittenAndMayBeRefused) {
  test::TScratchDir scratch;
  const std::string archive = scratch / "a.zip";
  // Only "bin/app.sh" is passed: the folder and META-INF are left out and the "./" is dropped.
  TZipBuilder().Directory("bin").File("./bin/app.sh", "x").File("META-INF/M", "m").Write(archive);
  TConfinedDir output(scratch / "dest/");
  std::vector<std::string> told;
  TUnpackOptions options;
  options.BeforeUnpacking = [&](const std::vector<std::string>& names) {
    told = names;
    throw EZipError("taken");
  };
  EXPECT_THROW(UnpackArchive(archive, output, options), EZipError);
  EXPECT_EQ(told, std::vector<std::string>{"bin/app.sh"});
  // The throw from the hook leaves no destination behind.
  EXPECT_FALSE(fs::exists(scratch / "dest"));
}

// An entry that inflates past the size the central directory declares is cut at
// that size, and nothing of it takes a name.
TEST(UnpackArchive, AnEntryInflatingBeyondItsDeclaredSizeIsRefused) {
  test::TScratchDir scratch;
  const std::string archive = scratch / "lying.zip";
  TZipBuilder().File("big.bin", std::string(4 << 20, 'z')).Write(archive);
  // The archive now claims 1000 bytes for a 4 MiB entry, so extraction has to stop at the declared
  // size.
  test::UnderstateZipSizes(archive, 1000);
  TConfinedDir output(scratch / "dest/");
  try {
    UnpackArchive(archive, output, {});
    ADD_FAILURE() << "unpacked";
  } catch (const EZipError& error) {
    EXPECT_EQ(std::string(error.what()), "Refused entry \"big.bin\" of archive \"" + archive +
                                             "\": it inflates beyond the 1000 bytes it declares.");
  }
  EXPECT_FALSE(fs::exists(scratch / "dest/big.bin"));
  // The staging folder exists, since it is made before extraction, but holds no leftover of the
  // cut entry.
  EXPECT_TRUE(fs::is_empty(scratch / "dest/.jorv-staging"));
}

// A ratio bomb: a small archive whose entries declare more than the disk has free.
TEST(UnpackArchive, AnArchiveDeclaringMoreThanTheFreeSpaceIsRefusedBeforeUnpacking) {
  test::TScratchDir scratch;
  const std::string archive = scratch / "bomb.zip";
  // The declared total is 5 + 8388608 = 8388613 bytes, the figure the message must quote; the
  // zeros compress well below 64 KiB.
  TZipBuilder().File("a.txt", "small").File("zeros.bin", std::string(8 << 20, '\0')).Write(archive);
  ASSERT_LT(fs::file_size(archive), 64u * 1024);
  const fs::path small = scratch / "small";
  fs::create_directories(small);
  // Mounting needs privileges; without them the case is skipped rather than failed.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here";
  }
  // Unmounts at scope end, after the checks, whether they pass or fail.
  struct TUnmount {
    const fs::path& folder;
    ~TUnmount() { ::umount(folder.c_str()); }
  } unmount{small};
  TConfinedDir output((small / "dest/").string());
  try {
    UnpackArchive(archive, output, {});
    ADD_FAILURE() << "unpacked";
  } catch (const EInOutError& error) {
    const std::string text = error.what();
    // Only the prefix is compared, because the available byte count depends on the mount.
    EXPECT_EQ(text.rfind("Not enough free space in \"" + output.Root() + "\" to unpack \"" +
                             archive + "\": 8388613 bytes needed, ",
                         0),
              0u)
        << text;
  }
  EXPECT_FALSE(fs::exists(small / "dest/a.txt")) << "nothing of the archive is unpacked";
  // The staging folder was created before the space check but received nothing.
  EXPECT_TRUE(fs::is_empty(small / "dest/.jorv-staging"));
}

}  // namespace
}  // namespace jorv
