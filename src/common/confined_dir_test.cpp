/*
 * Checks that TConfinedDir keeps reads, writes, removals, renames, mode changes and hard links
 * inside its folder when that folder holds symbolic links to an outside folder, and that names
 * leaving the folder are refused. TLinkedDestination lays out "dest" with a folder link "lib" and
 * a file link "app.jar", both pointing into "outside". ExpectOutsideUntouched then checks that the
 * outside file's content and mode are unchanged and that no new file appeared there. The
 * table-driven test gives each change a fresh fixture, so one case's effects never reach the next.
 */
#include "common/confined_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "common/write_all.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

// stat follows links, and masking with 07777 keeps only the permission and special bits, so 0600
// compares equal whatever the file type. EXPECT is used here rather than ASSERT because gtest's
// ASSERT macros only work in functions that return void.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Goes through CreateFile, so parents are made and an existing name throws. A failed ASSERT here
// returns only from this helper, not from the calling test.
void WriteThrough(TConfinedDir& folder, std::string_view name, std::string_view text) {
  const TOwnedFd file = folder.CreateFile(name, 0644);
  ASSERT_TRUE(WriteAll(file.Get(), text.data(), text.size()));
}

// A destination whose "lib" folder and "app.jar" file are links to an outside
// folder holding a file with known content and mode.
struct TLinkedDestination {
  // The outside folder and file come first, and the file is set to 0600 so that any mode change
  // made through a link shows in ExpectOutsideUntouched. The two links hold absolute paths.
  void SetUp() {
    ASSERT_EQ(::mkdir((scratch / "outside").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((scratch / "dest").c_str(), 0755), 0);
    test::WriteFile(scratch / "outside/a.txt", "outside");
    ASSERT_EQ(::chmod((scratch / "outside/a.txt").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((scratch / "outside").c_str(), (scratch / "dest/lib").c_str()), 0);
    ASSERT_EQ(::symlink((scratch / "outside/a.txt").c_str(), (scratch / "dest/app.jar").c_str()),
              0);
  }

  // "b.txt" is the name the "create below a folder link" case writes. If it is absent outside,
  // that write did not pass through the lib link.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(test::ReadFile(scratch / "outside/a.txt"), "outside");
    EXPECT_EQ(ModeOf(scratch / "outside/a.txt"), 0600u);
    struct stat status {};
    EXPECT_NE(::stat((scratch / "outside/b.txt").c_str(), &status), 0) << "nothing new outside";
  }

  test::TScratchDir scratch;
};

// Both a name reached through the folder link and the file link itself read as "none". Status
// still reports app.jar as the link it is, while lib/a.txt has no status at all because the walk
// to it passes a link.
TEST(TConfinedDir, ReadsSeeNothingThroughALink) {
  TLinkedDestination fixture;
  fixture.SetUp();
  test::TScratchDir& scratch = fixture.scratch;
  TConfinedDir dest(scratch / "dest");
  for (const char* name : {"lib/a.txt", "app.jar"}) {
    EXPECT_LT(dest.OpenForRead(name).Get(), 0) << name;
    EXPECT_FALSE(dest.IsRegularFile(name)) << name;
  }
  EXPECT_FALSE(dest.Status("lib/a.txt").has_value());
  ASSERT_TRUE(dest.Status("app.jar").has_value());
  EXPECT_TRUE(S_ISLNK(dest.Status("app.jar")->st_mode));
}

TEST(TConfinedDir, EveryChangeThroughALinkStaysInside) {
  const struct {
    const char* what;
    std::function<void(TConfinedDir&)> change;
    // nullptr means the case leaves nothing inside to check, so only the outside check applies.
    const char* insideName;  // what the change leaves inside, or nullptr
    const char* insideText;
  } cases[] = {
      {"remove through a folder link", [](TConfinedDir& dest) { dest.Remove("lib/a.txt"); },
       nullptr, nullptr},
      {"remove a file link", [](TConfinedDir& dest) { dest.Remove("app.jar"); }, nullptr, nullptr},
      {"remove the tree of a folder link", [](TConfinedDir& dest) { dest.RemoveTree("lib"); },
       nullptr, nullptr},
      {"remove a tree holding links",
       [](TConfinedDir& dest) {
         // A real file makes the tree. The two links added next point at dest's own link names, so
         // RemoveTree must delete the links themselves and not what they lead to.
         WriteThrough(dest, "tree/sub/file", "x");
         ASSERT_EQ(::symlink(dest.PathOf("lib").c_str(), dest.PathOf("tree/sub/to-lib").c_str()),
                   0);
         ASSERT_EQ(::symlink(dest.PathOf("app.jar").c_str(), dest.PathOf("tree/file").c_str()), 0);
         dest.RemoveTree("tree");
         // Status of "tree" being empty shows the whole tree went, links included.
         EXPECT_FALSE(dest.Status("tree").has_value());
       },
       nullptr, nullptr},
      {"create below a folder link",
       [](TConfinedDir& dest) { WriteThrough(dest, "lib/b.txt", "new"); }, "lib/b.txt", "new"},
      {"rename over a file link",
       [](TConfinedDir& dest) {
         // The file is staged inside, so only the rename can reach the link.
         WriteThrough(dest, "staged", "verified");
         // The link app.jar is replaced by the staged file; the outside a.txt keeps "outside".
         dest.Rename("staged", "app.jar");
       },
       "app.jar", "verified"},
      {"rename below a folder link",
       [](TConfinedDir& dest) {
         WriteThrough(dest, "staged", "verified");
         // The walk replaces lib with a real folder, so a.txt lands inside and the outside a.txt
         // keeps its content.
         dest.Rename("staged", "lib/a.txt");
       },
       "lib/a.txt", "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TLinkedDestination fixture;
    fixture.SetUp();
    // Each case gets its own fixture and TConfinedDir, so a replaced lib or a removed link never
    // carries into the next case.
    TConfinedDir dest(fixture.scratch / "dest");
    c.change(dest);
    fixture.ExpectOutsideUntouched();
    // lstat of the last component fails S_ISREG if a link remains there. Together with the outside
    // check, this shows that a link in a folder's place was replaced by a real folder.
    if (c.insideName) {
      struct stat status {};
      ASSERT_EQ(::lstat((fixture.scratch / "dest/" + c.insideName).c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode)) << "a real file, not a link";
      EXPECT_EQ(test::ReadFile(fixture.scratch / "dest/" + c.insideName), c.insideText);
    }
  }
}

TEST(TConfinedDir, AModeChangeThroughALinkIsRefused) {
  TLinkedDestination fixture;
  fixture.SetUp();
  TConfinedDir dest(fixture.scratch / "dest");
  for (const char* name : {"app.jar", "lib/a.txt"}) {
    // Both a file link and a file reached through a folder link must throw, and the outside file
    // then still has mode 0600.
    EXPECT_THROW(dest.AddExecuteBits(name), EInOutError) << name;
  }
  fixture.ExpectOutsideUntouched();
}

// A hard link is made of a regular file only, never of a link or of what one
// reaches; the new name is made inside, where nothing was.
TEST(TConfinedDir, AHardLinkIsMadeOfARealFileOnly) {
  TLinkedDestination fixture;
  fixture.SetUp();
  TConfinedDir dest(fixture.scratch / "dest");
  // "store" does not exist yet; LinkFrom must create it and "deep" as parents.
  TConfinedDir store(fixture.scratch / "store");
  for (const char* name : {"app.jar", "lib/a.txt"}) {
    // A file link, and a regular file reached through a folder link, both throw instead of
    // returning false.
    EXPECT_THROW(store.LinkFrom(dest, name, "linked"), EInOutError) << name;
  }
  // This relies on the bool conversion of the returned optional: nothing may be left under the new
  // name.
  EXPECT_FALSE(store.Status("linked"));
  test::WriteFile(fixture.scratch / "dest/real.txt", "real");
  ASSERT_TRUE(store.LinkFrom(dest, "real.txt", "deep/linked"));
  struct stat original {};
  struct stat linked {};
  ASSERT_EQ(::stat((fixture.scratch / "dest/real.txt").c_str(), &original), 0);
  ASSERT_EQ(::stat((fixture.scratch / "store/deep/linked").c_str(), &linked), 0);
  // Equal inode numbers show a hard link to the same file, not a copy.
  EXPECT_EQ(original.st_ino, linked.st_ino);
  // The name already exists now, so a second link throws rather than replacing it.
  EXPECT_THROW(store.LinkFrom(dest, "real.txt", "deep/linked"), EInOutError) << "replaces nothing";
  fixture.ExpectOutsideUntouched();
}

TEST(TConfinedDir, NamesThatLeaveTheFolderAreRefused) {
  test::TScratchDir scratch;
  TConfinedDir dest(scratch / "dest");
  // The names cover a ".." component, a ".." that climbs past the root, an absolute name, and an
  // empty name that names no place. Writes and removals must refuse each of them.
  for (const char* name : {"../x", "a/../../x", "/etc/passwd", ""}) {
    EXPECT_THROW(dest.CreateFile(name, 0644), EInOutError) << name;
    EXPECT_THROW(dest.Remove(name), EInOutError) << name;
  }
}

TEST(TConfinedDir, WritesAppendsRenamesAndLists) {
  test::TScratchDir scratch;
  TConfinedDir dest(scratch / "dest");
  // Root gains the trailing "/".
  EXPECT_EQ(dest.Root(), scratch / "dest/");
  WriteThrough(dest, "a/b/c.txt", "one");
  EXPECT_THROW(dest.CreateFile("a/b/c.txt", 0644), EInOutError) << "never replaces";
  {
    const TOwnedFd file = dest.OpenForAppend("a/b/c.txt", 0644);
    ASSERT_TRUE(WriteAll(file.Get(), "two", 3));
  }
  EXPECT_EQ(test::ReadFile(scratch / "dest/a/b/c.txt"), "onetwo");
  dest.AddExecuteBits("a/b/c.txt");
  // Only the execute bits are checked, since the other mode bits depend on the process umask.
  EXPECT_EQ(ModeOf(scratch / "dest/a/b/c.txt") & 0111, 0111u);
  dest.Rename("a/b/c.txt", "x/y.txt");
  EXPECT_EQ(test::ReadFile(scratch / "dest/x/y.txt"), "onetwo");
  // a/b still exists after the rename but is empty, which List reports as zero names.
  EXPECT_EQ(dest.List("a/b").size(), 0u);
  EXPECT_EQ(dest.List("x"), std::vector<std::string>{"y.txt"});
  // A missing folder lists as empty instead of throwing.
  EXPECT_TRUE(dest.List("missing").empty());
  dest.Remove("x/y.txt");
  // Removing a name that is already gone is no error.
  dest.Remove("x/y.txt");
  EXPECT_FALSE(dest.Status("x/y.txt").has_value());
}

}  // namespace
}  // namespace jorv
