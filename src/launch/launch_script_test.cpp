/*
 * Checks the launch script from its path and quoted text to writing it inside a confined folder:
 * running the script through bash gives the program exactly the parameters of a direct start,
 * links are replaced rather than followed, and write failures name the path and leave no temporary
 * file behind.
 */
#include "launch/launch_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "launch/child_process.h"
#include "support/launch_fixtures.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

TEST(LaunchScriptPath, AppendsADelimiterOnlyWhenMissing) {
  EXPECT_EQ(LaunchScriptPath("/opt/app", "Demo"), "/opt/app/Demo.sh");
  EXPECT_EQ(LaunchScriptPath("/opt/app/", "Demo"), "/opt/app/Demo.sh");
}

TEST(LaunchScriptText, KeepsTheThreeLineShape) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {{"-Dname=a b", "-jar", "app.jar"},
       "#!/bin/bash\n\n'/opt/app/bin/java' '-Dname=a b' '-jar' 'app.jar' \"$@\"\n"},
      {{"it's"}, "#!/bin/bash\n\n'/opt/app/bin/java' 'it'\\''s' \"$@\"\n"},
      {{""}, "#!/bin/bash\n\n'/opt/app/bin/java' '' \"$@\"\n"},
      {{}, "#!/bin/bash\n\n'/opt/app/bin/java'  \"$@\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LaunchScriptText("/opt/app/bin/java", c.arguments), c.expected);
  }
}

// The parameters a program got, as its standard output shows them.
std::vector<std::string> ParametersSeen(TChildProcess& child) {
  const std::string output = child.ReadOutputToEnd();
  std::vector<std::string> parameters;
  std::size_t at = 0;
  // The program prints each parameter followed by a NUL byte, so cutting at each NUL gives the
  // parameters back, including empty ones and ones with line feeds.
  for (std::size_t end; (end = output.find('\0', at)) != std::string::npos; at = end + 1) {
    parameters.push_back(output.substr(at, end - at));
  }
  // Reaching the end of the output exactly means no bytes followed the last NUL.
  EXPECT_EQ(at, output.size()) << "output: " << output;
  return parameters;
}

TEST(LaunchScript, RunByBashGivesTheProgramTheSameParametersAsADirectStart) {
  test::TScratchDir folder;
  // Its own path holds a quote and a space too.
  const std::string program = folder.Path() + "it's my app";
  test::WriteExecutable(program, "#!/bin/sh\nprintf '%s\\0' \"$@\"\n");
  const std::vector<std::string> arguments = {
      "-Dname=a b", "say \"hi\"",    "it's", "$HOME",           "`echo injected`",
      "$(id)",      "back\\slash\\", "",     "two\nlines",      "*",
      "-e",         "tab\there",     "!!",   "trailing space ", "'",
  };
  const std::vector<std::string> extra = {"x", "y z", ""};
  std::vector<std::string> expected = arguments;
  expected.insert(expected.end(), extra.begin(), extra.end());

  // The direct start is the reference: the script must give the program the same list, its own
  // arguments followed by those given to bash.
  TChildProcess direct(program, expected, "");
  EXPECT_EQ(ParametersSeen(direct), expected);

  const std::string script = LaunchScriptPath(folder.Path(), "Demo");
  TConfinedDir confined(folder.Path());
  WriteLaunchScript(confined, "Demo.sh", LaunchScriptText(program, arguments));
  std::vector<std::string> bashParameters = {script};
  bashParameters.insert(bashParameters.end(), extra.begin(), extra.end());
  // bash takes the script path as its first parameter, so the extra strings become "$@" inside the
  // script, and the empty one is kept.
  TChildProcess viaScript("/bin/bash", bashParameters, "");
  EXPECT_EQ(ParametersSeen(viaScript), expected);
}

TEST(WriteLaunchScript, ReplacesTheFileInsteadOfWritingThroughALink) {
  test::TScratchDir folder;
  const std::string other = folder.Path() + "other.txt";
  test::WriteFile(other, "kept\n");
  const std::string path = folder.Path() + "Demo.sh";
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  ASSERT_EQ(::mkdir((folder / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((folder / "outside").c_str(), (folder / "dest").c_str()), 0);
  TConfinedDir confined(folder.Path());
  WriteLaunchScript(confined, "Demo.sh", "new\n");
  // This call does not throw, yet nothing appears in "outside", so the linked folder "dest" is
  // never followed.
  WriteLaunchScript(confined, "dest/Demo.sh", "new\n");
  EXPECT_EQ(test::ReadFile(path), "new\n");
  EXPECT_EQ(test::ReadFile(other), "kept\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // 0100 is the owner's execute bit, which is set on the file as it appears under its name.
  EXPECT_EQ(status.st_mode & 0100, 0100u) << "executable before it is visible";
  EXPECT_NE(::stat((folder / "outside/Demo.sh").c_str(), &status), 0) << "nothing outside";
}

TEST(WriteLaunchScript, NamesThePathItCannotWrite) {
  test::TScratchDir folder;
  // A folder already holding the name makes the final replacement fail with "Is a directory".
  ASSERT_EQ(::mkdir((folder / "Demo.sh").c_str(), 0755), 0);
  TConfinedDir confined(folder.Path());
  try {
    WriteLaunchScript(confined, "Demo.sh", "new\n");
    ADD_FAILURE() << "written";
  } catch (const EInOutError& e) {
    const std::string message = e.what();
    // rfind at position 0 checks that the message begins with the path-naming prefix.
    EXPECT_EQ(
        message.rfind("Unable to write the launch script \"" + folder.Path() + "Demo.sh\": ", 0),
        0u)
        << message;
    EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
  }
  // The only entry left in the folder is the Demo.sh directory itself.
  EXPECT_EQ(confined.List("").size(), 1u) << "no temporary left behind";
}

TEST(LaunchScriptName, AnApplicationNameThatLeavesTheDestinationIsRefused) {
  EXPECT_EQ(LaunchScriptName("Demo"), "Demo.sh");
  // The "./" component is dropped, giving "bin/Demo.sh"; "a/../../Demo" climbs one level above the
  // folder and is refused like "../Demo" and an absolute name.
  EXPECT_EQ(LaunchScriptName("./bin/Demo"), "bin/Demo.sh");
  for (const char* app : {"../Demo", "a/../../Demo", "/tmp/Demo"}) {
    EXPECT_THROW(LaunchScriptName(app), EInOutError) << app;
  }
}

}  // namespace
}  // namespace jorv
