/*
 * Builds real folders, files, links and zip archives in a scratch folder and checks which "java"
 * FindJavaExecutable takes: the fixed order of files before subfolders, only names listed by the
 * descriptor or unpacked from its archives, and nothing reached through a link or outside the
 * folder. Each case runs twice, once with the folder given with a trailing delimiter and once
 * without.
 */
#include "launch/java_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "support/launch_fixtures.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

TEST(FindJavaExecutable, ChoosesInAFixedOrderAmongTheDescriptorsFilesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> files;                          // on disk below the folder
    std::vector<std::pair<std::string, std::string>> links;  // link below it, target
    std::vector<std::string> listed;
    const char* expected;  // below it; "" for none
  };
  // Why each expectation holds: in "own file before subfolders" the top-level "java" wins because
  // a file sorts before any folder at the same level, and in "names in byte order" "B" (0x42)
  // sorts before "a" (0x61).
  const Case cases[] = {
      {"own file before subfolders'",
       {"jre/bin/java", "b/java", "java"},
       {},
       {"jre/bin/java", "b/java", "java"},
       "java"},
      {"a subfolder's own file before its subfolders'",
       {"a/b/java", "a/JAVA"},
       {},
       {"a/b/java", "a/JAVA"},
       "a/JAVA"},
      {"subfolders by name", {"c/java", "b/java"}, {}, {"c/java", "b/java"}, "b/java"},
      {"names in byte order", {"a/java", "B/java"}, {}, {"a/java", "B/java"}, "B/java"},
      {"letter case ignored", {"bin/Java"}, {}, {"bin/Java"}, "bin/Java"},
      {"only the exact name", {"javac", "bin/javaw"}, {}, {"javac", "bin/javaw"}, ""},
      {"a file that is not listed is never chosen", {"java", "bin/java"}, {}, {"bin/java"},
       "bin/java"},
      {"nothing listed, nothing chosen", {"java"}, {}, {}, ""},
      {"a listed file that is missing is passed over", {"z/java"}, {}, {"java", "z/java"},
       "z/java"},
      {"a link named java is passed over",
       {"bin/java"},
       {{"java", "../outside/bin/java"}},
       {"java", "bin/java"},
       "bin/java"},
      {"nothing is reached through a linked folder",
       {"z/java"},
       {{"jre", "../outside"}},
       {"jre/bin/java", "z/java"},
       "z/java"},
      {"a name leading outside is passed over", {}, {}, {"../outside/bin/java"}, ""},
  };
  for (const Case& c : cases) {
    test::TScratchDir temp;
    const std::string folder = temp.Path() + "app/";
    fs::create_directories(folder);
    // A real java outside the app folder gives links and "../" names a target that exists, so
    // taking it would show up as a wrong result rather than as nothing found.
    test::WriteExecutable(temp.Path() + "outside/bin/java", "#!/bin/sh\n");
    for (const std::string& file : c.files) test::WriteExecutable(folder + file, "#!/bin/sh\n");
    for (const auto& [link, target] : c.links) {
      fs::create_directories(fs::path(folder + link).parent_path());
      ASSERT_EQ(::symlink(target.c_str(), (folder + link).c_str()), 0) << c.name;
    }
    // An empty expected name means no file may be found, so the result must be "" rather than the
    // bare folder path.
    const std::string expected = *c.expected ? folder + c.expected : "";
    EXPECT_EQ(FindJavaExecutable(folder, {c.listed, {}}), expected) << c.name;
    EXPECT_EQ(FindJavaExecutable(temp.Path() + "app", {c.listed, {}}), expected)
        << c.name << ", no delimiter";
  }
}

// Which java runs must not depend on the order the file system lists a folder in.
TEST(FindJavaExecutable, TheSameChoiceWhateverOrderTheFilesCameIn) {
  // The same two files, listed and written in opposite orders, must both give a/java.
  const std::vector<std::string> orders[] = {{"b/java", "a/java"}, {"a/java", "b/java"}};
  for (const auto& order : orders) {
    test::TScratchDir temp;
    for (const std::string& file : order) test::WriteExecutable(temp.Path() + file, "#!/bin/sh\n");
    EXPECT_EQ(FindJavaExecutable(temp.Path(), {order, {}}), temp.Path() + "a/java")
        << order[0] << " first";
  }
}

TEST(FindJavaExecutable, AnArchivesUnpackedJavaCountsLikeAListedOne) {
  test::TScratchDir temp;
  // Of the three entries only the regular file counts: the directory and the symbolic link entry
  // named java are skipped.
  test::TZipBuilder()
      .File("jre/bin/java", "#!/bin/sh\n", 0755)
      .Directory("jre/java/")
      .Symlink("java", "/bin/sh")
      .Write(temp.Path() + "jre.zip");
  test::WriteExecutable(temp.Path() + "jre/bin/java", "#!/bin/sh\n");
  // This top-level java would sort first, but neither the listed files nor the archive's file
  // entries provide it, so it is not chosen.
  test::WriteExecutable(temp.Path() + "java", "#!/bin/sh\n");  // not from the archive
  EXPECT_EQ(FindJavaExecutable(temp.Path(), {{"jre.zip", "lib/app.jar"}, {"jre.zip"}}),
            temp.Path() + "jre/bin/java");
  // Here jre.zip is only listed, not unpacked on this platform, so none of its entries are
  // searched.
  EXPECT_EQ(FindJavaExecutable(temp.Path(), {{"jre.zip"}, {}}), "")
      << "an archive not unpacked on this platform provides nothing";
  EXPECT_EQ(FindJavaExecutable(temp.Path(), {{}, {"missing.zip"}}), "");
}

TEST(FindJavaExecutable, FindsNothingInAMissingFolderOrWithoutOne) {
  test::TScratchDir temp;
  EXPECT_EQ(FindJavaExecutable(temp.Path() + "missing", {{"java"}, {}}), "");
  EXPECT_EQ(FindJavaExecutable("", {{"java"}, {}}), "") << "no destination is no folder";
}

}  // namespace
}  // namespace jorv
