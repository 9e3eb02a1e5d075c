// jorv-publish's command line, the same for every command: help, --help,
// --version and usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace jorv {
namespace {

// The commands whose help pages, dashed help options and usage errors are checked one by one.
const std::vector<std::string> kCommands = {"keygen", "descriptor", "sign", "package", "serve"};

// The program's standard output or standard error alone, and its exit status.
test::TProgramResult Publish(const std::vector<std::string>& arguments, bool standardError) {
  // The shell receives the program path as "$0" and the arguments as "$@". For standard error,
  // "2>&1" first points it at the captured pipe and ">/dev/null" then discards standard output; in
  // the other order both would be discarded. Otherwise standard error is dropped and standard
  // output captured.
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      standardError ? "exec \"$0\" \"$@\" 2>&1 >/dev/null" : "exec \"$0\" \"$@\" 2>/dev/null",
      JORV_PUBLISH_EXE};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return test::RunProgram(command);
}

// rfind starting at position 0 can only match at the start, so this tests for a prefix.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(PublishHelp, EveryCommandAnswersHelpAndDashDashHelpAlikeWithAnExample) {
  for (const std::string& name : kCommands) {
    const test::TProgramResult help = Publish({"help", name}, false);
    EXPECT_EQ(help.ExitStatus, 0) << name;
    // The space after the name keeps a page that merely starts with the command's name from
    // passing.
    EXPECT_TRUE(StartsWith(help.Output, "usage: jorv-publish " + name + " ")) << help.Output;
    EXPECT_NE(help.Output.find("\nexample:\n  jorv-publish " + name + " "), std::string::npos)
        << help.Output;
    // Both "--help" and "-h" after the command must print exactly the page of "help NAME", with
    // status 0.
    for (const char* option : {"--help", "-h"}) {
      const test::TProgramResult dashed = Publish({name, option}, false);
      EXPECT_EQ(dashed.ExitStatus, 0) << name << " " << option;
      EXPECT_EQ(dashed.Output, help.Output) << name << " " << option;
    }
    // Each line of the page must stay within 100 characters.
    std::size_t start = 0;
    while (start < help.Output.size()) {
      const std::size_t end = help.Output.find('\n', start);
      EXPECT_LE(end - start, 100u) << name << ": " << help.Output.substr(start, end - start);
      start = end + 1;
    }
  }
}

// Each case is an argument list paired with the start of the message expected first on standard
// error.
TEST(PublishHelp, AWrongArgumentGivesTheCommandsUsageOnStandardErrorAndStatusTwo) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"keygen", "--no-such-option", "a", "b"},
       "jorv-publish keygen: unknown option --no-such-option"},
      {{"keygen", "only-one.pem"}, "jorv-publish keygen: expects two files"},
      {{"descriptor", "--no-such-option", "folder"}, "jorv-publish descriptor: unknown option"},
      {{"descriptor", "--output"}, "jorv-publish descriptor: option --output needs a value"},
      {{"descriptor"}, "jorv-publish descriptor: no folder given"},
      {{"sign", "--key"}, "jorv-publish sign: option --key needs a value"},
      {{"sign", "d.xml"}, "jorv-publish sign: no signing key given"},
      {{"package", "--descriptor", "d.xml"}, "jorv-publish package: expects --descriptor"},
      {{"serve", "--port", "x", "--descriptor", "d", "--signing-key", "k"},
       "jorv-publish serve: --port needs a number"},
      {{"serve"}, "jorv-publish serve: no template descriptor given"},
  };
  for (const auto& c : cases) {
    const std::string name = c.arguments[0];
    const test::TProgramResult errors = Publish(c.arguments, true);
    // Status 2 marks a usage error, apart from the 0 of help.
    EXPECT_EQ(errors.ExitStatus, 2) << c.message << "\n" << errors.Output;
    EXPECT_TRUE(StartsWith(errors.Output, c.message)) << errors.Output;
    // After the message, the usage of that same command must follow on a line of its own.
    EXPECT_NE(errors.Output.find("\nusage: jorv-publish " + name + " "), std::string::npos)
        << errors.Output;
    // A second run captures standard output only, which must stay empty for a usage error.
    EXPECT_EQ(Publish(c.arguments, false).Output, "") << "nothing on standard output: " << name;
  }
}

TEST(PublishHelp, TheToolsOwnHelpVersionAndUnknownCommands) {
  const test::TProgramResult help = Publish({"help"}, false);
  EXPECT_EQ(help.ExitStatus, 0);
  EXPECT_TRUE(StartsWith(help.Output, "usage: jorv-publish COMMAND [ARGUMENTS]\n")) << help.Output;
  for (const std::string& name : kCommands) {
    EXPECT_NE(help.Output.find("\n  " + name + " "), std::string::npos) << name;
  }
  // "--help" alone must print the same page as "help".
  EXPECT_EQ(Publish({"--help"}, false).Output, help.Output);

  const test::TProgramResult version = Publish({"--version"}, false);
  EXPECT_EQ(version.ExitStatus, 0);
  // --version prints one line naming the tool and its version, with status 0.
  EXPECT_EQ(version.Output, "jorv-publish 1.1.18.0\n");

  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } wrong[] = {
      {{}, "usage: jorv-publish COMMAND"},
      {{"frobnicate"}, "jorv-publish: unknown command \"frobnicate\""},
      {{"help", "frobnicate"}, "jorv-publish help: no command \"frobnicate\""},
      {{"--version", "extra"}, "jorv-publish: unknown command \"--version\""},
  };
  // Each case must give status 2, its message first on standard error, and nothing on standard
  // output.
  for (const auto& c : wrong) {
    const test::TProgramResult errors = Publish(c.arguments, true);
    EXPECT_EQ(errors.ExitStatus, 2) << c.message;
    EXPECT_TRUE(StartsWith(errors.Output, c.message)) << errors.Output;
    EXPECT_EQ(Publish(c.arguments, false).Output, "") << c.message;
  }
}

TEST(PublishHelp, EveryLineFitsAHundredColumns) {
  std::vector<std::vector<std::string>> pages = {{"help"}};
  for (const std::string& name : kCommands) pages.push_back({"help", name});
  // The pages of "check" and "trust" are measured here too and must not be empty.
  pages.push_back({"help", "check"});
  pages.push_back({"help", "trust"});
  for (const auto& page : pages) {
    const std::string text = Publish(page, false).Output;
    EXPECT_FALSE(text.empty()) << page.back();
    std::size_t start = 0;
    // The loop ends at the last newline, so text after it is not measured.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
      EXPECT_LE(end - start, 100u) << page.back() << ": " << text.substr(start, end - start);
    }
  }
}

}  // namespace
}  // namespace jorv
