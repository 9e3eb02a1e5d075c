#include "common/read_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

TEST(ReadInBlocks, HandsOnEveryBlockFromTheCurrentPosition) {
  const test::TScratchDir scratch;
  test::WriteFile(scratch / "f", "0123456789abcdefghij");
  const TOwnedFd file(::open((scratch / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(file.Get(), 3, SEEK_SET), 3);
  char buffer[8];
  std::vector<std::string> blocks;
  EXPECT_EQ(ReadInBlocks(file.Get(), "f", buffer,
                         [&](std::string_view block) { blocks.emplace_back(block); }),
            17);
  EXPECT_EQ(blocks, (std::vector<std::string>{"3456789a", "bcdefghi", "j"}));
}

TEST(ReadInBlocks, WhatTheConsumerThrowsEndsTheRead) {
  const test::TScratchDir scratch;
  test::WriteFile(scratch / "f", std::string(100, 'x'));
  const TOwnedFd file(::open((scratch / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[10];
  int calls = 0;
  EXPECT_THROW(ReadInBlocks(file.Get(), "f", buffer,
                            [&](std::string_view) {
                              if (++calls == 2) throw std::length_error("enough");
                            }),
               std::length_error);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace jorv
