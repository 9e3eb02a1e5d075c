#include "install/patch_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"

namespace jorv {
namespace {

using test::ReadFile;
using test::WriteFile;

constexpr std::size_t kBudget = 256 << 10;

class PatchPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(earlierPath_, earlier_);
    earlierFd_ = TOwnedFd(::open(earlierPath_.c_str(), O_RDONLY | O_CLOEXEC));
    resultFd_ = TOwnedFd(::open(resultPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(earlierFd_.Get(), 0);
    ASSERT_GE(resultFd_.Get(), 0);
  }

  // Every page of the earlier version in a shuffled order, against the file.
  void ExpectEarlierRead(const TPatchPages& pages) {
    std::vector<std::size_t> pageStarts;
    for (std::size_t at = 0; at < earlier_.size(); at += 4096) pageStarts.push_back(at);
    std::shuffle(pageStarts.begin(), pageStarts.end(), std::mt19937(7));
    for (std::size_t at : pageStarts) {
      const std::size_t size = std::min<std::size_t>(4096, earlier_.size() - at);
      ASSERT_EQ(std::memcmp(pages.Earlier() + at, earlier_.data() + at, size), 0) << at;
    }
  }

  test::TScratchDir dir_;
  const std::string earlierPath_ = dir_ / "earlier";
  const std::string resultPath_ = dir_ / "result";
  const std::string earlier_ = test::RandomBytes((3 << 20) + 123, 41);
  TOwnedFd earlierFd_, resultFd_;
};

// Far more than the budget is read and written, in no order: what went out comes
// back as it was, and the result reaches its file whole.
TEST_F(PatchPagesTest, PagesGoOutAndComeBackUnchanged) {
  const std::string later = test::RandomBytes((2 << 20) + 77, 42);
  TPatchPages pages(earlierFd_.Get(), earlier_.size(), resultFd_.Get(), later.size(), kBudget);
  if (!pages.Paged()) GTEST_SKIP() << "no userfaultfd here";
  std::memcpy(pages.Result(), later.data(), later.size());
  ExpectEarlierRead(pages);
  ASSERT_EQ(std::memcmp(pages.Result(), later.data(), later.size()), 0) << "read back";
  ExpectEarlierRead(pages);
  pages.Finish();
  EXPECT_TRUE(ReadFile(resultPath_) == later);
}

// A file cut short while it is paged in reads as zeros past its new end, raises no
// signal, and is reported.
TEST_F(PatchPagesTest, AnEarlierVersionCutShortReadsAsZerosAndIsReported) {
  TPatchPages pages(earlierFd_.Get(), earlier_.size(), resultFd_.Get(), 4096, kBudget);
  if (!pages.Paged()) GTEST_SKIP() << "no userfaultfd here";
  EXPECT_EQ(pages.Earlier()[0], earlier_[0]);
  ASSERT_EQ(::truncate(earlierPath_.c_str(), 1 << 20), 0);
  EXPECT_NO_THROW(pages.CheckEarlier());
  EXPECT_EQ(std::string(pages.Earlier() + (2 << 20), 3), std::string(3, '\0'));
  EXPECT_THROW(pages.CheckEarlier(), Error);
  EXPECT_THROW(pages.Finish(), Error);
}

// Where nothing can be paged, both are held whole: only when they fit the budget.
TEST_F(PatchPagesTest, WithoutPagingBothAreHeldWholeWithinTheBudget) {
  EXPECT_THROW(
      TPatchPages(earlierFd_.Get(), earlier_.size(), resultFd_.Get(), 4096, kBudget, false), Error);
  TPatchPages pages(earlierFd_.Get(), earlier_.size(), resultFd_.Get(), 5000, 8 << 20, false);
  EXPECT_FALSE(pages.Paged());
  ExpectEarlierRead(pages);
  std::memset(pages.Result(), 'r', 5000);
  pages.Finish();
  EXPECT_EQ(ReadFile(resultPath_), std::string(5000, 'r'));
}

}  // namespace
}  // namespace jorv
