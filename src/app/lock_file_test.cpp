/*
 * Tests TLockFile against a fresh scratch folder for each test, with the lock named ".lock" inside
 * it, checking what Acquire, Release and the destructor leave in the file system. The cases cover
 * a leftover file that is taken over unchanged, a second holder refused with lrHeld, the creation
 * mode under a umask of 022, a folder that is missing, and links at the name. A last case forks
 * three processes that share counters in anonymous shared memory, to catch any moment at which two
 * of them hold the lock together.
 */
#include "app/lock_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = (folder_ / ".lock").string(); }

  // Reads the whole lock file as text by its name, so it sees what any holder or refusal left in
  // it.
  std::string Content() const {
    std::ostringstream content;
    content << std::ifstream(name_).rdbuf();
    return content.str();
  }

  test::TScratchDir scratch_;
  // Initialised from scratch_, so scratch_ must stay declared before folder_; members are built in
  // declaration order, and swapping them would read a scratch folder not yet made.
  fs::path folder_ = scratch_.Path();
  std::string name_;
};

// Whatever is there is never truncated: a hard link could make it someone else's file.
TEST_F(LockFileTest, ALeftOverFileIsTakenOverUnchanged) {
  std::ofstream(name_) << "from a run that was killed";
  TLockFile lock;
  ASSERT_TRUE(lock.Acquire(name_));
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(lock.Name(), name_);
  EXPECT_EQ(Content(), "from a run that was killed");
  lock.Release();
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(fs::exists(name_));
}

TEST_F(LockFileTest, ASecondHolderIsRefusedAndChangesNothing) {
  TLockFile first;
  ASSERT_TRUE(first.Acquire(name_));
  // Writes by name into the file the first lock holds, so the check below proves that the refused
  // Acquire neither truncated nor rewrote it.
  std::ofstream(name_) << "first";
  TLockFile second;
  EXPECT_FALSE(second.Acquire(name_));
  EXPECT_EQ(second.Refusal(), TLockRefusal::lrHeld);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(Content(), "first");
  // A Release on a lock that was never won must do nothing, which the file's survival shows.
  second.Release();
  EXPECT_TRUE(fs::exists(name_)) << "the refused holder deletes nothing";
}

TEST_F(LockFileTest, IsCreatedWithMode0666BeforeTheUmask) {
  // A umask of 022 clears the write bits of group and others, so the 0666 given at creation
  // becomes 0644, which is the set of permissions expected below.
  const mode_t old = ::umask(022);
  TLockFile lock;
  ASSERT_TRUE(lock.Acquire(name_));
  ::umask(old);
  EXPECT_EQ(fs::status(name_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LockFileTest, AMissingFolderIsRefused) {
  TLockFile lock;
  // The folder does not exist, so the creating open fails with ENOENT; that falls into lrOther,
  // with the system error kept.
  EXPECT_FALSE(lock.Acquire((folder_ / "missing" / ".lock").string()));
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(lock.Refusal(), TLockRefusal::lrOther);
  EXPECT_EQ(lock.SystemError(), ENOENT);
}

TEST_F(LockFileTest, ReleasingOnDestructionDeletesTheFile) {
  {
    TLockFile lock;
    ASSERT_TRUE(lock.Acquire(name_));
  }
  EXPECT_FALSE(fs::exists(name_));
}

TEST_F(LockFileTest, ALinkAtTheNameIsRefusedAndItsTargetLeftAlone) {
  const fs::path target = folder_ / "precious";
  std::ofstream(target) << "keep me";
  const struct {
    const char* what;
    fs::path pointsTo;
  } cases[] = {{"to a file", target}, {"to nothing", folder_ / "missing"}};
  for (const auto& c : cases) {
    fs::remove(name_);
    fs::create_symlink(c.pointsTo, name_);
    TLockFile lock;
    EXPECT_FALSE(lock.Acquire(name_)) << c.what;
    EXPECT_FALSE(lock.Held()) << c.what;
    EXPECT_EQ(lock.Refusal(), TLockRefusal::lrNotRegular) << c.what;
    lock.Release();
    EXPECT_TRUE(fs::is_symlink(name_)) << c.what;
    EXPECT_FALSE(fs::exists(folder_ / "missing")) << c.what << ": nothing created through it";
  }
  std::ostringstream content;
  content << std::ifstream(target).rdbuf();
  EXPECT_EQ(content.str(), "keep me");
}

// Three processes take and release the lock in a tight loop: a release unlinks the
// file while another process may hold it open, waiting for its turn, and a third
// may create a fresh one. At no moment may two of them hold the lock.
TEST_F(LockFileTest, ThreeProcessesNeverHoldItTogether) {
  struct TShared {
    std::atomic<int> holders;
    std::atomic<int> most;
    std::atomic<int> taken[3];
  };
  // Shared and anonymous, so the counters survive fork and every child sees the same ones; the
  // placement new below builds the atomics inside this memory.
  void* memory =
      ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) TShared{};
  std::vector<pid_t> children;
  for (int process = 0; process < 3; ++process) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child tries for two seconds, with a fresh TLockFile on every turn, so each turn ends
      // with the destructor unlinking the file while the other processes may hold it open.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        TLockFile lock;
        if (!lock.Acquire(name_)) continue;
        // holders counts the processes inside the lock at this moment; the loop below raises most
        // to that count, and a failed compare_exchange_weak reloads most, so the loop ends once
        // most is at least now.
        const int now = shared->holders.fetch_add(1) + 1;
        int most = shared->most.load();
        while (now > most && !shared->most.compare_exchange_weak(most, now)) {
        }
        shared->taken[process].fetch_add(1);
        ::usleep(50);
        shared->holders.fetch_sub(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A most of 1 means no two holders ever overlapped; each taken count above zero shows that no
  // process was starved.
  EXPECT_EQ(shared->most.load(), 1) << "two processes held the lock at once";
  for (int process = 0; process < 3; ++process) {
    EXPECT_GT(shared->taken[process].load(), 0) << "process " << process << " never had a turn";
  }
  ::munmap(memory, sizeof(TShared));
}

}  // namespace
}  // namespace jorv
