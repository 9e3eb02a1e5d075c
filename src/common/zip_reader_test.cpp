/*
 * Tests TZipReader's listing of entries, its extraction of named entries into an output folder,
 * and its handling of unsafe names, links, read-only files, damaged data and unreadable archives.
 * Each test writes an archive with TZipBuilder into its own scratch folder, then opens it with
 * TZipReader. It checks contents, permissions and folder listings. Listing snapshots a tree so a
 * test can compare it before and after extraction, and ErrorOf turns an EZipError into its message
 * so a test can check that the message names the entry and the archive.
 */
#include "common/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TZipBuilder;
using test::WriteFile;

// Every path below folder, sorted: what a test compares before and after.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> paths;
  // With the error_code overload, a folder that does not exist gives an empty listing instead of
  // throwing; the damaged-data test relies on this when output was never created.
  std::error_code ignored;
  for (const auto& item : fs::recursive_directory_iterator(folder, ignored)) {
    // Relative paths make listings independent of where the scratch folder lies, e.g.
    // "deep/er/large.bin".
    paths.push_back(fs::relative(item.path(), folder).string());
  }
  // Directory iteration order is unspecified, so the listing is sorted before it is compared.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Only EZipError is caught; other exceptions propagate. A call that does not throw returns text
// without the quoted names, so the callers' find checks then fail.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZipError& error) {
    return error.what();
  }
  return "(no EZipError)";
}

class ZipReaderTest : public ::testing::Test {
 protected:
  test::TScratchDir scratch;
  // scratch is declared before archive and output, so it is built before them; both paths depend
  // on it.
  const std::string archive = scratch / "app.zip";
  // The trailing slash lets tests form paths by plain concatenation, as in output + "a.txt".
  const std::string output = scratch / "out/";
};

TEST_F(ZipReaderTest, ListsEntriesInCentralDirectoryOrder) {
  TZipBuilder()
      .Directory("bin")
      .File("bin/java", "#!java", 0755)
      .File("lib/empty.txt", "")
      .Symlink("bin/link", "java")
      .Write(archive);
  TZipReader reader(archive);
  const auto& entries = reader.Entries();
  ASSERT_EQ(entries.size(), 4u);
  // The directory added as "bin" is listed with a trailing slash.
  EXPECT_EQ(entries[0].Name, "bin/");
  EXPECT_TRUE(entries[0].IsDirectory);
  EXPECT_EQ(entries[1].Name, "bin/java");
  EXPECT_FALSE(entries[1].IsDirectory);
  EXPECT_EQ(entries[1].Size, 6u);
  // Masking with 07777 drops the file-type bits and keeps only the permission bits, 0755.
  EXPECT_EQ(entries[1].UnixMode & 07777, 0755u);
  EXPECT_EQ(entries[2].Size, 0u);
  // The CRC-32 of empty data is 0.
  EXPECT_EQ(entries[2].Crc32, 0u);
  EXPECT_TRUE(entries[3].IsSymlink);
  EXPECT_FALSE(entries[1].IsSymlink);
}

TEST_F(ZipReaderTest, ExtractsOnlyTheNamedEntriesAndCountsThoseFound) {
  // 3 * 1024 * 1024 + 17 = 3145745 bytes.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // Bytes vary with position (i = 40 gives 280 % 251 = 29), so a misplaced chunk shows in the
  // comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  TZipBuilder()
      .File("a.txt", "alpha")
      .File("deep/er/large.bin", large)
      .File("b.txt", "beta")
      .Write(archive);
  TZipReader reader(archive);
  // The names are asked in an order different from the archive's, and the absent name is not
  // counted: 2 of 3.
  EXPECT_EQ(reader.Extract({"deep/er/large.bin", "a.txt", "not/there.txt"}, output), 2u);
  EXPECT_EQ(ReadFile(output + "a.txt"), "alpha");
  EXPECT_TRUE(ReadFile(output + "deep/er/large.bin") == large);
  EXPECT_FALSE(fs::exists(output + "b.txt"));
  EXPECT_EQ(reader.Extract({"missing"}, output), 0u) << "a missing entry is detectable";
  // Parent folders are created as needed, and b.txt, which was not asked for, is absent.
  EXPECT_EQ(Listing(output),
            (std::vector<std::string>{"a.txt", "deep", "deep/er", "deep/er/large.bin"}))
      << "no temporary file stays behind";
}

TEST_F(ZipReaderTest, ReplacesAnExistingFileAndKeepsStoredExecuteBits) {
  TZipBuilder().File("bin/java", "new runtime", 0755).File("conf", "new conf", 0600).Write(archive);
  fs::create_directories(output + "bin");
  // The old content is longer than the new, so an exact read of "new runtime" shows that no old
  // bytes remain.
  WriteFile(output + "bin/java", "old runtime, longer than the new one");
  fs::permissions(output + "bin/java", fs::perms::owner_read);  // read-only is replaced too
  TZipReader reader(archive);
  ASSERT_EQ(reader.Extract({"bin/java", "conf"}, output), 2u);
  EXPECT_EQ(ReadFile(output + "bin/java"), "new runtime");
  EXPECT_EQ(::access((output + "bin/java").c_str(), X_OK), 0);
  EXPECT_NE(::access((output + "conf").c_str(), X_OK), 0);
}

TEST_F(ZipReaderTest, RefusesUnsafeEntriesAndWritesNothing) {
  // The absolute name points into the scratch folder so a failure stays contained.
  const std::string absolute = scratch / "abs.txt";
  struct Case {
    std::string name;
    bool symlink;
  };
  // Even "sub/../inside.txt", which resolves inside the output, and "./" are expected to be
  // refused.
  const Case cases[] = {
      {"../escaped.txt", false},
      {"sub/../../escaped.txt", false},
      {"sub/../inside.txt", false},
      {"..", false},
      {absolute, false},
      {"./", false},
      {"link-to-outside", true},
  };
  for (const Case& c : cases) {
    TZipBuilder builder;
    builder.File("good.txt", "good");
    if (c.symlink) {
      // The link target is the absolute scratch path, outside the output folder.
      builder.Symlink(c.name, scratch.Path());
    } else {
      builder.File(c.name, "bad");
    }
    builder.Write(archive);
    // The snapshot is taken after the archive is rewritten, so only extraction could change it.
    // Its staying equal also shows that good.txt, asked first, was not written.
    const auto before = Listing(scratch.Path());
    TZipReader reader(archive);
    const std::string message = ErrorOf([&] { reader.Extract({"good.txt", c.name}, output); });
    EXPECT_NE(message.find("\"" + c.name + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(archive), std::string::npos) << message;
    EXPECT_EQ(Listing(scratch.Path()), before) << c.name;
  }
}

// A link where a folder belongs is replaced by a real folder, never followed.
TEST_F(ZipReaderTest, ReplacesAFolderLinkInsteadOfWritingOutside) {
  const std::string outside = scratch / "outside";
  fs::create_directories(outside);
  fs::create_directories(output);
  // lib is a folder link and y.txt a dangling file link, both pointing into outside. Extraction
  // must replace each of them instead of writing through it.
  fs::create_directory_symlink(outside, output + "lib");
  fs::create_symlink(outside + "/y.txt", output + "y.txt");
  TZipBuilder().File("lib/sub/x.txt", "x").File("lib/y.txt", "y").File("y.txt", "y").Write(archive);
  TZipReader reader(archive);
  EXPECT_EQ(reader.Extract({"lib/sub/x.txt", "lib/y.txt", "y.txt"}, output), 3u);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(output + "lib"));
  EXPECT_FALSE(fs::is_symlink(output + "y.txt"));
  EXPECT_EQ(ReadFile(output + "lib/sub/x.txt"), "x");
  EXPECT_EQ(ReadFile(output + "y.txt"), "y");
}

TEST_F(ZipReaderTest, AnEntryWithDamagedDataLeavesNoFile) {
  const std::string content(100000, 'Q');
  // The entry is stored, so its content appears verbatim in the archive bytes, which the search
  // below relies on.
  TZipBuilder().File("data.bin", content, 0644, /*stored=*/true).Write(archive);
  std::string bytes = ReadFile(archive);
  const std::size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // Changing one byte inside the data makes the entry's recorded CRC-32 no longer match its data.
  bytes[at + 5000] = 'R';
  WriteFile(archive, bytes);
  TZipReader reader(archive);
  const std::string message = ErrorOf([&] { reader.Extract({"data.bin"}, output); });
  EXPECT_NE(message.find("data.bin"), std::string::npos) << message;
  EXPECT_NE(message.find(archive), std::string::npos) << message;
  EXPECT_TRUE(Listing(output).empty()) << "neither the file nor its temporary copy";
}

TEST_F(ZipReaderTest, OpeningFailsWithTheArchivePath) {
  WriteFile(scratch / "not-a-zip.zip", "this is plain text, not an archive");
  // One path does not exist and the other is plain text; each must fail with the quoted path in
  // the message.
  for (const std::string& path : {scratch / "missing.zip", scratch / "not-a-zip.zip"}) {
    const std::string message = ErrorOf([&] { TZipReader reader(path); });
    EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace jorv
