/*
 * Tests the install record's text form, its strict parser, reading and writing on disk, the
 * vouching checks and the per-location notes. SampleRecord builds a record full of awkward bytes
 * and extreme numbers, and ExpectSame compares two records field by field. The on-disk tests run
 * in a scratch folder with HOME pointed into it, so the cache folder used by the notes lives there
 * too.
 */
#include "install/install_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/confined_dir.h"
#include "common/sha1.h"
#include "product/folders.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

TInstallRecord SampleRecord(const std::string& destination) {
  TInstallRecord record;
  record.Destination = destination;
  record.Location = "jorv-launcher://example.org/app.xml";
  record.VerifiedAt = 1765000000;
  // Bytes a line-based reader would trip over.
  record.Document = "<jorv-launch-descriptor app='A\nB'>\n\n check 0\n</jorv-launch-descriptor>";
  record.Files["lib/app.jar"] = {"sha1:" + std::string(40, 'a'), {1, 2, 3, 4, 5}, ""};
  // A device at the largest uint64, a size of 0 and a modification time of -1 exercise unsigned
  // range, zero and the minus sign accepted for signed fields.
  record.Files["name with\nnewline and spaces"] = {
      "sha256:" + std::string(64, 'b'), {18446744073709551615ULL, 7, 0, -1, 9}, ""};
  // Unpacked from an archive listed by its SHA-256.
  record.Files["jre/bin/java"] = {
      "sha256:" + std::string(64, 'c'), {1, 3, 3, 4, 5}, "sha256:" + std::string(64, 'd')};
  return record;
}

void ExpectSame(const TInstallRecord& left, const TInstallRecord& right) {
  EXPECT_EQ(left.Destination, right.Destination);
  EXPECT_EQ(left.Location, right.Location);
  EXPECT_EQ(left.VerifiedAt, right.VerifiedAt);
  EXPECT_EQ(left.Document, right.Document);
  ASSERT_EQ(left.Files.size(), right.Files.size());
  for (const auto& [name, file] : left.Files) {
    ASSERT_TRUE(right.Files.contains(name)) << name;
    EXPECT_EQ(file, right.Files.at(name)) << name;
  }
}

TEST(InstallRecord, TextRoundTripsEveryByte) {
  const TInstallRecord record = SampleRecord("/home/u/app/");
  const auto parsed = ParseInstallRecord(InstallRecordText(record));
  ASSERT_TRUE(parsed);
  ExpectSame(record, *parsed);
}

TEST(InstallRecord, AnythingButTheWrittenTextIsRefused) {
  const std::string text = InstallRecordText(SampleRecord("/home/u/app/"));
  struct Case {
    const char* what;
    std::string text;
  };
  std::string flipped = text;
  // Flipping the low bit of one byte of a name keeps its length, so only the check line can catch
  // it.
  flipped[text.find("lib/app.jar")] ^= 1;
  std::string flippedDigit = text;
  // " 2 3 4 5 " occurs only in lib/app.jar's identity, since the unpacked file's reads " 1 3 3 4 5
  // ", so its inode 2 becomes 9.
  flippedDigit[text.find(" 2 3 4 5 ") + 1] = '9';
  // body is everything before the check line; the cases below build on it texts with a matching
  // check line whose content the parser must still refuse.
  const std::string body = text.substr(0, text.rfind("check "));
  // A body that parses badly but carries a matching check line.
  const std::string shortCount = [&] {
    std::string changed = body;
    // With four files announced and three present, the fourth file's Word finds no text left and
    // fails.
    changed.replace(changed.find("files 3"), 7, "files 4");
    return changed + "check " + Sha1Hex(changed) + "\n";
  }();
  // Replaces the first occurrence only and recomputes the check, so each case tests one content
  // rule alone.
  const auto changedBody = [&](std::string_view from, std::string_view to) {
    std::string changed = body;
    changed.replace(changed.find(from), from.size(), to);
    return changed + "check " + Sha1Hex(changed) + "\n";
  };
  // Files are written sorted, so the first 40 'a's and the first "sha1:" belong to lib/app.jar,
  // and the 64 'b's to the name holding a newline.
  const Case cases[] = {
      {"empty", ""},
      {"cut short", text.substr(0, text.size() / 2)},
      {"last byte missing", text.substr(0, text.size() - 1)},
      {"a byte of a name changed", flipped},
      {"a digit of an identity changed", flippedDigit},
      {"no check line", body},
      {"trailing bytes", text + "x"},
      {"more files announced than listed", shortCount},
      {"an upper-case digest", changedBody(std::string(40, 'a'), std::string(40, 'A'))},
      {"a digest of no algorithm", changedBody("sha1:", "md5:")},
      {"a digest too short for its algorithm",
       changedBody("sha256:" + std::string(64, 'b'), "sha256:" + std::string(40, 'b'))},
      {"an archive digest of no algorithm",
       changedBody("sha256:" + std::string(64, 'd'), "x" + std::string(64, 'd'))},
      {"the earlier format", changedBody("jorv-install-record 2", "jorv-install-record 1")},
      {"oversized", std::string(kMaxInstallRecordSize + 1, ' ')},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseInstallRecord(c.text)) << c.what;
}

class InstallRecordOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (scratch_ / "home").c_str(), 1);
    // Rerun after HOME changes so that CacheDir resolves inside the scratch folder; TearDown
    // reruns it once HOME is gone.
    InitLocations();
  }
  void TearDown() override {
    ::unsetenv("HOME");
    InitLocations();
  }

  test::TScratchDir scratch_;
  // The trailing slash matches the form in which Destination is stored.
  const std::string root_ = scratch_ / "app/";
};

TEST_F(InstallRecordOnDisk, WrittenAtomicallyAndReadBack) {
  TConfinedDir destination(root_);
  const TInstallRecord record = SampleRecord(root_);
  WriteInstallRecord(destination, record);
  const auto read = ReadInstallRecord(destination);
  ASSERT_TRUE(read);
  ExpectSame(record, *read);
  // Nothing but the record is left in its folder.
  EXPECT_EQ(destination.List(".jorv-install"), std::vector<std::string>{"record"});
}

TEST_F(InstallRecordOnDisk, AForeignDamagedOrLinkedRecordIsNone) {
  TConfinedDir destination(root_);
  EXPECT_FALSE(ReadInstallRecord(destination)) << "missing";

  // Copied along with its folder: it describes another place.
  WriteInstallRecord(destination, SampleRecord("/elsewhere/app/"));
  // The record parses fine but names /elsewhere/app/ rather than this root.
  EXPECT_FALSE(ReadInstallRecord(destination)) << "foreign";

  WriteInstallRecord(destination, SampleRecord(root_));
  // Truncating to 100 bytes loses the check line, so parsing refuses it.
  fs::resize_file(destination.PathOf(kInstallRecordName), 100);
  EXPECT_FALSE(ReadInstallRecord(destination)) << "damaged";

  // A link in the record's place is not read, even to a good record.
  const std::string good = scratch_ / "good-record";
  fs::rename(destination.PathOf(kInstallRecordName), good);
  WriteInstallRecord(destination, SampleRecord(root_));
  // The second record is moved over the first at good, leaving a valid record there for the link
  // to point at.
  fs::rename(destination.PathOf(kInstallRecordName), good);
  fs::create_symlink(good, destination.PathOf(kInstallRecordName));
  EXPECT_FALSE(ReadInstallRecord(destination)) << "link";

  // A damaged record is replaced by the next write.
  WriteInstallRecord(destination, SampleRecord(root_));
  EXPECT_TRUE(ReadInstallRecord(destination));
  // The write replaces the link itself with a regular file rather than writing through it.
  EXPECT_FALSE(fs::is_symlink(destination.PathOf(kInstallRecordName)));
}

TEST_F(InstallRecordOnDisk, VouchesOnlyForAnUnchangedFileWithTheListedDigest) {
  TConfinedDir destination(root_);
  const std::string digest = "sha1:" + Sha1Hex("hello");
  const std::string archive = "sha256:" + Sha256Hex("archive");
  destination.WriteFileAtomically("lib/app.jar", "hello", 0644, false);
  destination.WriteFileAtomically("jre/bin/java", "java", 0644, false);
  TInstallRecord record;
  record.Files["lib/app.jar"] = {digest, IdentityOf(*destination.Status("lib/app.jar")), ""};
  record.Files["jre/bin/java"] = {"sha256:" + Sha256Hex("java"),
                                  IdentityOf(*destination.Status("jre/bin/java")), archive};
  EXPECT_TRUE(record.Vouches(destination, "lib/app.jar", digest));
  EXPECT_FALSE(record.Vouches(destination, "lib/app.jar", "sha1:" + Sha1Hex("other")))
      << "listed digest";
  // Without the "sha1:" prefix, the bare hex is not equal to the recorded digest text.
  EXPECT_FALSE(record.Vouches(destination, "lib/app.jar", Sha1Hex("hello"))) << "no algorithm";
  EXPECT_FALSE(record.Vouches(destination, "lib/other.jar", digest)) << "not recorded";
  // An unpacked file only for the archive it came from, and never as a listed one.
  EXPECT_TRUE(record.VouchesUnpacked(destination, "jre/bin/java", archive));
  EXPECT_FALSE(record.VouchesUnpacked(destination, "jre/bin/java", "sha256:" + Sha256Hex("new")));
  EXPECT_FALSE(record.VouchesUnpacked(destination, "lib/app.jar", archive));
  // Even with its correct digest, the unpacked file is refused as a listed one because its entry
  // names an archive.
  EXPECT_FALSE(record.Vouches(destination, "jre/bin/java", "sha256:" + Sha256Hex("java")));

  // Same size and modification time restored: only the change time tells.
  const std::string path = destination.PathOf("lib/app.jar");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ::usleep(20000);
  // "HELLO" has the same length as "hello", so the size is unchanged, and the inode stays as
  // asserted below.
  test::WriteFile(path, "HELLO");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Restoring the access and modification times leaves the change time as the only field that
  // differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(record.Vouches(destination, "lib/app.jar", digest)) << "changed in place";
}

TEST_F(InstallRecordOnDisk, TheInstalledDestinationIsRememberedPerLocation) {
  EXPECT_FALSE(InstalledDestinationOf("jorv-launcher://a/x.xml"));
  RememberInstalledDestination("jorv-launcher://a/x.xml", root_);
  // The two locations get separate notes because each is stored under the SHA-1 of its own text.
  RememberInstalledDestination("jorv-launcher://b/x.xml", "/other/");
  EXPECT_EQ(InstalledDestinationOf("jorv-launcher://a/x.xml"), root_);
  EXPECT_EQ(InstalledDestinationOf("jorv-launcher://b/x.xml"), "/other/");
}

}  // namespace
}  // namespace jorv
