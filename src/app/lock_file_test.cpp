#include "app/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = (folder_ / ".lock").string(); }

  std::string Content() const {
    std::ostringstream content;
    content << std::ifstream(name_).rdbuf();
    return content.str();
  }

  test::TScratchDir scratch_;
  fs::path folder_ = scratch_.Path();
  std::string name_;
};

TEST_F(LockFileTest, ALeftOverFileIsTakenOverAndEmptied) {
  std::ofstream(name_) << "from a run that was killed";
  TLockFile lock;
  ASSERT_TRUE(lock.Acquire(name_));
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(lock.Name(), name_);
  EXPECT_EQ(Content(), "");
  lock.Release();
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(fs::exists(name_));
}

TEST_F(LockFileTest, ASecondHolderIsRefusedAndChangesNothing) {
  TLockFile first;
  ASSERT_TRUE(first.Acquire(name_));
  std::ofstream(name_) << "first";
  TLockFile second;
  EXPECT_FALSE(second.Acquire(name_));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(Content(), "first");
  second.Release();
  EXPECT_TRUE(fs::exists(name_)) << "the refused holder deletes nothing";
}

TEST_F(LockFileTest, IsCreatedWithMode0666BeforeTheUmask) {
  const mode_t old = ::umask(022);
  TLockFile lock;
  ASSERT_TRUE(lock.Acquire(name_));
  ::umask(old);
  EXPECT_EQ(fs::status(name_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LockFileTest, AMissingFolderIsRefused) {
  TLockFile lock;
  EXPECT_FALSE(lock.Acquire((folder_ / "missing" / ".lock").string()));
  EXPECT_FALSE(lock.Held());
}

TEST_F(LockFileTest, ReleasingOnDestructionDeletesTheFile) {
  {
    TLockFile lock;
    ASSERT_TRUE(lock.Acquire(name_));
  }
  EXPECT_FALSE(fs::exists(name_));
}

}  // namespace
}  // namespace jorv
