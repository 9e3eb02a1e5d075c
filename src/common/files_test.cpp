/*
 * Tests the file helpers against known values. It checks CRC-32 for empty and fixed content,
 * including a read-only file and the error text for a missing one. It checks that MyFileSize takes
 * wildcard characters literally and reports a folder's own size. It checks FileSha1Hex for short
 * content and for multi-megabyte content compared against Sha1Hex of the same bytes.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "common/sha1.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::WriteFile;

std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  // (i*31+seed)%253 repeats with period 253, so the content never lines up with power-of-two read
  // blocks, and a block that is dropped or repeated changes the digest.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed) % 253);
  return text;
}

TEST(FileCRC32, MatchesTheZipChecksum) {
  test::TScratchDir scratch;
  struct Case {
    std::string content;
    std::uint32_t crc;
  };
  const Case cases[] = {{"", 0}, {"123456789", 0xCBF43926u}};
  for (const Case& c : cases) {
    WriteFile(scratch / "f", c.content);
    EXPECT_EQ(FileCRC32(scratch / "f"), c.crc) << c.content;
  }
}

TEST(FileCRC32, ReadsAReadOnlyFileAndNamesAMissingOne) {
  test::TScratchDir scratch;
  const std::string path = scratch / "readonly.txt";
  WriteFile(path, "123456789");
  // With owner read as the only permission, FileCRC32 must open the file read-only.
  fs::permissions(path, fs::perms::owner_read);
  EXPECT_EQ(FileCRC32(path), 0xCBF43926u);
  try {
    FileCRC32(scratch / "missing.txt");
    ADD_FAILURE() << "no error for a missing file";
  } catch (const EInOutError& error) {
    // The message must name the missing path.
    EXPECT_NE(std::string(error.what()).find(scratch / "missing.txt"), std::string::npos);
  }
}

TEST(MyFileSize, StatsThePathLiterally) {
  test::TScratchDir scratch;
  WriteFile(scratch / "a.txt", "12345");
  struct stat folder {};
  ASSERT_EQ(::stat(scratch.Path().c_str(), &folder), 0);
  struct Case {
    std::string path;
    std::int64_t size;
  };
  const Case cases[] = {
      {scratch / "a.txt", 5},  {scratch / "missing.txt", -1},    {"", -1},
      {scratch / "*.txt", -1},  // no wildcard matching
      {scratch / "?.txt", -1}, {scratch.Path(), folder.st_size},
  };
  for (const Case& c : cases) EXPECT_EQ(MyFileSize(c.path), c.size) << c.path;
}

TEST(FileSha1Hex, HashesTheWholeFile) {
  test::TScratchDir scratch;
  // Two MiB plus 5 bytes makes the file span many read blocks and end in a partial one.
  const std::string large = Pattern((1 << 20) * 2 + 5, 3);
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {large, Sha1Hex(large)},
  };
  for (const Case& c : cases) {
    WriteFile(scratch / "f", c.content);
    EXPECT_EQ(FileSha1Hex(scratch / "f"), c.digest);
  }
  EXPECT_EQ(FileSha1Hex(scratch / "missing"), "da39a3ee5e6b4b0d3255bfef95601890afd80709")
      << "a file that cannot be opened gives the digest of empty input";
}

}  // namespace
}  // namespace jorv
