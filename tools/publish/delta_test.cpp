// jorv-publish delta, run as the real tool: its patches read back with the launcher's
// own reader and applied by zstd's own tool (the launcher applies them in
// src/fetch/patch_fetch_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "format/descriptor_signature.h"
#include "format/document.h"
#include "format/trust.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"
#include "support/test_bytes.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// Runs the built tool as a separate process by putting JORV_PUBLISH_EXE in front of the arguments.
test::TProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  return test::RunProgram(arguments);
}

// Parses a descriptor with the same reader the delta command uses, discarding diagnostics.
TDescriptorSettings Read(const std::string& path) {
  TDescriptorSettings settings;
  ReadDescriptorDocument(test::ReadFile(path), VariablesAsWritten(), settings,
                         [](std::string_view) {});
  return settings;
}

// Builds a new version, one earlier version and an older one. It then writes a descriptor of the
// new version with the tool itself, leaving the patches folder out.
class Delta : public testing::Test {
 protected:
  void SetUp() override {
    v1_ = test::RandomBytes(1'500'000, 1);
    // v2_ is unrelated random data of another size, so a patch from it comes out above half the
    // file and is left out.
    v2_ = test::RandomBytes(1'200'000, 2);  // an older version, quite unlike
    v3_ = v1_;
    // v3_ equals v1_ apart from 2,000 bytes at offset 400,000, so a patch from v1_ should be
    // small.
    v3_.replace(400'000, 2000, test::RandomBytes(2000, 3));
    test::WriteFileMakingFolders(old_ / "lib/app.jar", v1_);
    test::WriteFileMakingFolders(older_ / "lib/app.jar", v2_);
    test::WriteFileMakingFolders(new_ / "lib/app.jar", v3_);
    for (const auto* folder : {&old_, &older_, &new_}) {
      // Identical in all three folders, so the delta command skips it through its set of seen
      // hashes.
      test::WriteFileMakingFolders(*folder / "same.txt", "unchanged");
    }
    test::WriteFileMakingFolders(new_ / "fresh.txt", "new in this version");
    // small.txt changes almost entirely, so its patch is above half of it.
    test::WriteFileMakingFolders(old_ / "small.txt", "a small file, all of it changed");
    test::WriteFileMakingFolders(new_ / "small.txt", "a small file that changed whole");
    // The descriptor lies beside new_, not inside it, so it is not listed among the files.
    descriptor_ = new_ / "../d.xml";
    ASSERT_EQ(Publish({"descriptor", "--output", descriptor_, "--exclude", "patches", "--base",
                       "https://example.com/files", new_.Path()})
                  .ExitStatus,
              0);
  }

  test::TScratchDir old_, older_, new_, keys_;
  std::string v1_, v2_, v3_, descriptor_;
};

TEST_F(Delta, PatchesEveryChangedFileFromEveryEarlierVersionWorthIt) {
  const test::TProgramResult made =
      Publish({"delta", "--from", old_.Path(), "--from", older_.Path(), "--patches",
               new_ / "patches", "--level", "3", descriptor_});
  ASSERT_EQ(made.ExitStatus, 0) << made.Output;
  const TDescriptorSettings settings = Read(descriptor_);
  // new_ holds app.jar, same.txt, fresh.txt and small.txt.
  ASSERT_EQ(settings.Files.size(), 4u);
  for (const TFileEntry& file : settings.Files) {
    SCOPED_TRACE(file.Name);
    if (file.Name != "lib/app.jar") {
      // Unchanged, new, or changed so that a patch is above half of it.
      EXPECT_TRUE(file.Patches.empty());
      continue;
    }
    // From the older version, the patch would be nearly the whole file: left out.
    ASSERT_EQ(file.Patches.size(), 1u) << made.Output;
    const TPatchEntry& patch = file.Patches[0];
    EXPECT_EQ(patch.From, Sha256Hex(v1_));
    EXPECT_EQ(patch.Name, "patches/" + Sha256Hex(v1_) + "-" + Sha256Hex(v3_) + ".zst");
    const std::string bytes = test::ReadFile(new_ / patch.Name);
    EXPECT_EQ(patch.Size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(patch.Sha256, Sha256Hex(bytes));
    // The 2,000 changed bytes plus zstd framing should stay far below 20,000.
    EXPECT_LT(patch.Size, 20'000);
    // The window is zstd's own patch-from choice, so its tool needs no option for it.
    const test::TProgramResult zstd = test::RunProgram(
        {"/usr/bin/zstd", "-q", "-d", "-f", "--patch-from=" + (old_ / "lib/app.jar"),
         new_ / patch.Name, "-o", new_ / "../by-zstd"});
    EXPECT_EQ(zstd.ExitStatus, 0) << zstd.Output;
    EXPECT_TRUE(test::ReadFile(new_ / "../by-zstd") == v3_);
  }
  // Exactly one patch file was written, matching the one listed.
  EXPECT_EQ(std::distance(fs::directory_iterator(new_ / "patches"), fs::directory_iterator()), 1);

  // Run again, the list is replaced, not doubled; then signed, it verifies.
  const std::string before = test::ReadFile(descriptor_);
  ASSERT_EQ(Publish({"delta", "--from", old_.Path(), "--patches", new_ / "patches", "--level", "3",
                     descriptor_})
                .ExitStatus,
            0);
  // Removing the old patch element and inserting the same one again must give byte-identical text.
  EXPECT_EQ(test::ReadFile(descriptor_), before);
  const TTrustedKey key = test::WriteEd25519Key(keys_ / "private.pem");
  const test::TProgramResult signed_ =
      Publish({"sign", "--key", keys_ / "private.pem", descriptor_});
  ASSERT_EQ(signed_.ExitStatus, 0) << signed_.Output;
  // The signing command must accept the patch element without reporting it as unknown.
  EXPECT_EQ(signed_.Output.find("unknown element"), std::string::npos) << signed_.Output;
  TTrustVersion trust;
  trust.Keys = {key};
  EXPECT_EQ(CheckDescriptorSignature(test::ReadFile(descriptor_), trust).Verdict, svAccepted);
  // The test does not depend on which of the first two entries is app.jar, so it sums their patch
  // counts.
  EXPECT_EQ(Read(descriptor_).Files[1].Patches.size() + Read(descriptor_).Files[0].Patches.size(),
            1u);
}

TEST_F(Delta, RefusesAPatchFolderOutsideTheServedFiles) {
  const test::TProgramResult made =
      Publish({"delta", "--from", old_.Path(), "--folder", new_.Path(), "--patches",
               old_ / "elsewhere", descriptor_});
  // The test expects exit status 2 for this refusal, made before any file is read.
  EXPECT_EQ(made.ExitStatus, 2) << made.Output;
  EXPECT_NE(made.Output.find("must lie inside"), std::string::npos) << made.Output;
}

TEST_F(Delta, RefusesADescriptorThatDoesNotListTheFolder) {
  // v1_ has the same size as v3_, so only the hash comparison can reveal the change.
  test::WriteFileMakingFolders(new_ / "lib/app.jar",
                               v1_);  // changed after the descriptor was written
  const test::TProgramResult made =
      Publish({"delta", "--from", old_.Path(), "--patches", new_ / "patches", descriptor_});
  EXPECT_NE(made.ExitStatus, 0);
  EXPECT_NE(made.Output.find("is not the file the descriptor lists"), std::string::npos)
      << made.Output;
}

}  // namespace
}  // namespace jorv
