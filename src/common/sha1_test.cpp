/*
 * Checks the digest classes against known answers. Also checks the file helper against the
 * one-shot digest of the same bytes, including its progress reports and the error raised when the
 * descriptor cannot be read.
 */
#include "common/sha1.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

// The published test vectors of both algorithms.
TEST(Digests, KnownAnswers) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Pieces fed separately must digest like the joined text, and the second FinishHex sees nothing
  // fed since the first.
  TSha256 running;
  running.Update("a");
  running.Update("bc");
  EXPECT_EQ(running.FinishHex(), Sha256Hex("abc"));
  EXPECT_EQ(running.FinishHex(), Sha256Hex("")) << "finishing starts over";
}

TEST(Sha1UpdateFromFile, DigestsTheRestOfTheFileAndTellsProgress) {
  const test::TScratchDir scratch;
  const std::string large(2 * 1024 * 1024 + 5, 'z');
  struct Case {
    std::string content;
    std::vector<std::int64_t> told;
  };
  // Progress is cumulative, once per 1 MiB block: the 2 MiB + 5 byte file reports after 1 MiB,
  // after 2 MiB and after the last 5 bytes, while the empty file reports nothing.
  const Case cases[] = {
      {"", {}},
      {"abc", {3}},
      {large, {1 << 20, 2 << 20, 2 * 1024 * 1024 + 5}},
  };
  for (const Case& c : cases) {
    test::WriteFile(scratch / "f", c.content);
    const TOwnedFd file(::open((scratch / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.Get(), 0);
    TSha1 sha1;
    std::vector<std::int64_t> told;
    const std::int64_t done = Sha1UpdateFromFile(
        sha1, file.Get(), scratch / "f", [&](std::int64_t bytes) { told.push_back(bytes); });
    EXPECT_EQ(done, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(told, c.told) << c.content.size() << " bytes";
    EXPECT_EQ(sha1.FinishHex(), Sha1Hex(c.content)) << c.content.size() << " bytes";
  }
}

TEST(Sha1UpdateFromFile, AReadFailureNamesTheFile) {
  const test::TScratchDir scratch;
  // A directory opens read-only but read on it fails, which reaches the error path without a
  // faulty file.
  const TOwnedFd folder(::open(scratch.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TSha1 sha1;
  try {
    Sha1UpdateFromFile(sha1, folder.Get(), "the/folder");
    FAIL() << "a folder was read";
  } catch (const EInOutError& error) {
    // rfind at position 0 tests that the message begins with the prefix naming the path; what
    // follows is left unchecked.
    EXPECT_EQ(std::string(error.what()).rfind("Unable to read file \"the/folder\": ", 0), 0u)
        << error.what();
  }
}

}  // namespace
}  // namespace jorv
