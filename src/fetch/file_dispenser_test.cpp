/*
 * Checks that Next yields 0 up to count minus one in order and then none for good, including when
 * count is zero.
 */
#include "fetch/file_dispenser.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorv {
namespace {

TEST(FileDispenser, HandsOutEachFileOnceInListOrder) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    TFileDispenser files(count);
    std::vector<std::size_t> taken;
    while (const auto next = files.Next()) taken.push_back(*next);
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < count; ++i) expected.push_back(i);
    EXPECT_EQ(taken, expected) << count;
    EXPECT_FALSE(files.Next().has_value()) << "a taken file is never handed out again";
  }
}

}  // namespace
}  // namespace jorv
