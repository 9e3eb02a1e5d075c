#include "launch/java_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "support/launch_fixtures.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

TEST(FindJavaExecutable, SearchOrderAndWhatCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> files;                          // below the searched folder
    std::vector<std::pair<std::string, std::string>> links;  // link below it, target
    const char* expected;                                    // below it; "" for none
  };
  const Case cases[] = {
      {"own file before subfolders'",
       {"jre/bin/java", "b/java", "c/java", "d/java", "java"},
       {},
       "java"},
      {"a subfolder's own file before its subfolders'",
       {"a/b/java", "a/c/java", "a/d/java", "a/JAVA"},
       {},
       "a/JAVA"},
      {"letter case ignored", {"bin/Java"}, {}, "bin/Java"},
      {"a folder named java is searched, not taken", {"java/bin/java"}, {}, "java/bin/java"},
      {"only the exact name", {"javac", "java.exe", "bin/javaw", "jre/java.sh"}, {}, ""},
      {"links to folders are followed", {}, {{"jre", "../outside"}}, "jre/bin/java"},
      {"a link to a file counts", {}, {{"java", "../outside/bin/java"}}, "java"},
      {"a broken link does not", {"bin/java"}, {{"java", "missing"}}, "bin/java"},
      {"a link loop ends", {"z/java"}, {{"loop", "."}, {"z/up", ".."}}, "z/java"},
      {"a link loop without java ends", {"a/b/c"}, {{"a/b/top", "../.."}}, ""},
  };
  for (const Case& c : cases) {
    test::TScratchDir temp;
    const std::string folder = temp.Path() + "app/";
    std::filesystem::create_directories(folder);
    test::WriteExecutable(temp.Path() + "outside/bin/java", "#!/bin/sh\n");
    for (const std::string& file : c.files) test::WriteExecutable(folder + file, "#!/bin/sh\n");
    for (const auto& [link, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(folder + link).parent_path());
      ASSERT_EQ(::symlink(target.c_str(), (folder + link).c_str()), 0) << c.name;
    }
    const std::string expected = *c.expected ? folder + c.expected : "";
    EXPECT_EQ(FindJavaExecutable(folder), expected) << c.name;
    EXPECT_EQ(FindJavaExecutable(temp.Path() + "app"), expected) << c.name << ", no delimiter";
  }
}

TEST(FindJavaExecutable, FindsNothingInAMissingOrEmptyFolder) {
  test::TScratchDir temp;
  EXPECT_EQ(FindJavaExecutable(temp.Path() + "missing"), "");
  EXPECT_EQ(FindJavaExecutable(temp.Path()), "");
  EXPECT_EQ(FindJavaExecutable(""), "") << "no destination is no folder, not the root";
}

}  // namespace
}  // namespace jorv
