#include "launch/launch_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  for (std::size_t end; (end = output.find('\0', at)) != std::string::npos; at = end + 1) {
    parameters.push_back(output.substr(at, end - at));
  }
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

  TChildProcess direct(program, expected, "");
  EXPECT_EQ(ParametersSeen(direct), expected);

  const std::string script = LaunchScriptPath(folder.Path(), "Demo");
  WriteLaunchScript(script, LaunchScriptText(program, arguments));
  std::vector<std::string> bashParameters = {script};
  bashParameters.insert(bashParameters.end(), extra.begin(), extra.end());
  TChildProcess viaScript("/bin/bash", bashParameters, "");
  EXPECT_EQ(ParametersSeen(viaScript), expected);
}

TEST(WriteLaunchScript, ReplacesTheFileInsteadOfWritingThroughALink) {
  test::TScratchDir folder;
  const std::string other = folder.Path() + "other.txt";
  test::WriteFile(other, "kept\n");
  const std::string path = folder.Path() + "Demo.sh";
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  WriteLaunchScript(path, "new\n");
  EXPECT_EQ(test::ReadFile(path), "new\n");
  EXPECT_EQ(test::ReadFile(other), "kept\n");
}

TEST(WriteLaunchScript, NamesThePathItCannotWrite) {
  test::TScratchDir folder;
  const std::string path = folder.Path() + "missing/Demo.sh";
  try {
    WriteLaunchScript(path, "new\n");
    ADD_FAILURE() << "written";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to write the launch script \"" + path + "\": No such file or directory");
  }
}

}  // namespace
}  // namespace jorv
