/*
 * Tests TAtomicFile, both through CreateAtomicFile and through TConfinedDir, each case in a fresh
 * TScratchDir. The cases check that the old content stays readable until Commit and that a dropped
 * file leaves no temporary. They check that the mode is exact or follows the umask, and that
 * CommitWithoutReplacing keeps an existing file. They check that links at the name or on the way
 * are replaced rather than followed, and that errors carry the step, errno and path. Names lists a
 * folder without "." and "..", and ModeOf reads permission bits without following links.
 */
#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/confined_dir.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return status.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  // A folder that cannot be opened yields an empty list, which the tests can compare against.
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Sets the umask for one test and puts the old one back.
class TUmask {
 public:
  // umask returns the previous mask; the destructor puts it back so later tests see their usual
  // umask.
  explicit TUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~TUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(TAtomicFile, TheOldFileStaysWholeUntilTheCommit) {
  const test::TScratchDir scratch;
  test::WriteFile(scratch / "app.cfg", "old");
  {
    // The options {0644, false, true} mean exact mode 0644, synced to disk before the rename.
    TAtomicFile file = CreateAtomicFile(scratch / "app.cfg", {0644, false, true});
    file.Write("new ");
    file.Write("content");
    EXPECT_EQ(test::ReadFile(scratch / "app.cfg"), "old");
    // The two entries are app.cfg and the temporary beside it; the temporary's name has a random
    // part, so only the count is checked.
    EXPECT_EQ(Names(scratch.Path()).size(), 2u) << "the temporary beside it";
    file.Commit();
  }
  EXPECT_EQ(test::ReadFile(scratch / "app.cfg"), "new content");
  // The rename turned the temporary into app.cfg, so no other entry remains.
  EXPECT_EQ(Names(scratch.Path()), std::vector<std::string>{"app.cfg"});
}

TEST(TAtomicFile, DroppedWithoutCommitLeavesNothingBehind) {
  const test::TScratchDir scratch;
  test::WriteFile(scratch / "app.cfg", "old");
  {
    TAtomicFile file = CreateAtomicFile(scratch / "app.cfg", {});
    file.Write("half");
  }
  // Leaving the scope ran the destructor without a commit, which unlinked the temporary and kept
  // the old content.
  EXPECT_EQ(test::ReadFile(scratch / "app.cfg"), "old");
  EXPECT_EQ(Names(scratch.Path()), std::vector<std::string>{"app.cfg"});
}

TEST(TAtomicFile, ModeIsExactOrFollowsTheUmask) {
  // Umask 027 clears group write and all bits for others: 0777 becomes 0750 and 0666 becomes 0640.
  // The exact cases ignore it, because the file is created 0600 and then set by fchmod.
  const TUmask mask(027);
  struct Case {
    TAtomicFileOptions options;
    mode_t expected;
  };
  const Case cases[] = {
      {{0644, false, false}, 0644},
      {{0600, false, true}, 0600},
      {{0777, true, false}, 0750},
      {{0666, true, true}, 0640},
  };
  for (const Case& c : cases) {
    const test::TScratchDir scratch;
    TAtomicFile file = CreateAtomicFile(scratch / "f", c.options);
    file.Write("x");
    file.Commit();
    EXPECT_EQ(ModeOf(scratch / "f"), c.expected)
        << std::oct << c.options.Mode << " follow umask " << c.options.FollowUmask;
  }
}

TEST(TAtomicFile, WithoutReplacingAnExistingFileIsKept) {
  const test::TScratchDir scratch;
  test::WriteFile(scratch / "key", "old");
  try {
    TAtomicFile file = CreateAtomicFile(scratch / "key", {0600, false, true});
    file.Write("new");
    // key exists, so linkat throws EEXIST at afPlace and the FAIL line is never reached.
    file.CommitWithoutReplacing();
    FAIL() << "an existing file was replaced";
  } catch (const EAtomicFileError& error) {
    EXPECT_EQ(error.Step(), TAtomicFileStep::afPlace);
    EXPECT_EQ(error.SystemError(), EEXIST);
    EXPECT_EQ(error.Kind(), "EInOutError");
  }
  EXPECT_EQ(test::ReadFile(scratch / "key"), "old");
  // The throw unwound the file, whose destructor removed the temporary.
  EXPECT_EQ(Names(scratch.Path()), std::vector<std::string>{"key"});

  TAtomicFile file = CreateAtomicFile(scratch / "other", {0600, false, true});
  file.Write("new");
  // other is free, so the hard link succeeds.
  file.CommitWithoutReplacing();
  EXPECT_EQ(test::ReadFile(scratch / "other"), "new");
}

TEST(TAtomicFile, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
  const test::TScratchDir scratch;
  ASSERT_EQ(::mkdir((scratch / "outside").c_str(), 0755), 0);
  test::WriteFile(scratch / "outside/target", "outside");
  ASSERT_EQ(::mkdir((scratch / "dest").c_str(), 0755), 0);
  // dest/app.sh is a symbolic link to a file outside dest.
  ASSERT_EQ(::symlink((scratch / "outside/target").c_str(), (scratch / "dest/app.sh").c_str()), 0);
  TConfinedDir folder(scratch / "dest");
  // The rename replaces the link itself, so target keeps "outside" and lstat finds a regular file
  // at app.sh.
  folder.WriteFileAtomically("app.sh", "inside", 0755, false);
  EXPECT_EQ(test::ReadFile(scratch / "outside/target"), "outside");
  struct stat status {};
  ASSERT_EQ(::lstat((scratch / "dest/app.sh").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(test::ReadFile(scratch / "dest/app.sh"), "inside");
}

TEST(TAtomicFile, ALinkInAFolderOnTheWayIsNotFollowed) {
  const test::TScratchDir scratch;
  ASSERT_EQ(::mkdir((scratch / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "dest").c_str(), 0755), 0);
  // dest/lib links outside. OpenFolder's O_NOFOLLOW open of it fails, the link is unlinked, and a
  // real folder is made in its place.
  ASSERT_EQ(::symlink((scratch / "outside").c_str(), (scratch / "dest/lib").c_str()), 0);
  TConfinedDir folder(scratch / "dest");
  TAtomicFile file = folder.CreateAtomicFile("lib/a.jar", {});
  file.Write("jar");
  file.Commit();
  // An empty outside shows that the link was never followed.
  EXPECT_TRUE(Names(scratch / "outside").empty());
  EXPECT_EQ(test::ReadFile(scratch / "dest/lib/a.jar"), "jar");
}

TEST(TAtomicFile, FailuresNameTheStepAndThePath) {
  const test::TScratchDir scratch;
  try {
    // Opening the missing folder fails inside CreateAtomicFile with ENOENT, and the message names
    // that folder's path.
    CreateAtomicFile(scratch / "missing/f", {});
    FAIL() << "a missing folder was accepted";
  } catch (const EAtomicFileError& error) {
    EXPECT_EQ(error.Step(), TAtomicFileStep::afCreate);
    EXPECT_EQ(error.SystemError(), ENOENT);
    EXPECT_NE(std::string(error.what()).find(scratch / "missing"), std::string::npos)
        << error.what();
  }
  ASSERT_EQ(::mkdir((scratch / "taken").c_str(), 0755), 0);
  try {
    TAtomicFile file = CreateAtomicFile(scratch / "taken", {});
    // renameat refuses to put the regular temporary over a folder, so the error is at afPlace. The
    // message starts with the temporary's path, "taken." followed by its random part.
    file.Commit();
    FAIL() << "a folder was replaced";
  } catch (const EAtomicFileError& error) {
    EXPECT_EQ(error.Step(), TAtomicFileStep::afPlace);
    EXPECT_EQ(std::string(error.what()).rfind("Unable to rename \"" + scratch / "taken.", 0), 0u)
        << error.what();
  }
  // The failed commit's destructor removed the temporary, leaving only the folder.
  EXPECT_EQ(Names(scratch.Path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace jorv
