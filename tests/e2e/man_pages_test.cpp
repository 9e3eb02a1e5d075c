// The manual pages say what the programs' own help says: every option either one
// names is named by the other, and every jorv-publish command has its section.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

// ManPage reads a page from the source tree and turns its roff escapes into what a reader sees, so
// that its option names compare equal to the programs' help text.
std::string ManPage(const std::string& name) {
  std::string text = test::ReadFile(std::string(JORV_SOURCE_DIR) + "/packaging/man/" + name);
  // What a reader sees: no font changes, "\-" as "-".
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  // "\e" becomes a backslash only after "\-" was replaced, so an escaped backslash followed by a
  // dash stays a backslash and is not read as "\-".
  return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

// The options named in text, before any example.
std::set<std::string> Options(std::string text) {
  // Cutting at the first example heading of a manual page or the help's "example:" keeps options
  // used in example command lines out of the set.
  for (const char* example : {"\n.SH EXAMPLE", "\nexample:"}) {
    const std::size_t at = text.find(example);
    if (at != std::string::npos) text.erase(at);
  }
  std::set<std::string> options;
  // An option is one or two dashes, a lowercase letter, then lowercase letters, digits or dashes,
  // after the text's start, whitespace, "[", "(", "|" or ",": "[--port=N]" gives "--port", while
  // "re-run" gives nothing.
  const std::regex option(R"((^|[\s\[(|,])(--?[a-z][a-z0-9-]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert((*it)[2]);
  }
  return options;
}

std::string Help(const std::vector<std::string>& arguments) {
  const test::TProgramResult result = test::RunProgram(arguments);
  // EXPECT rather than ASSERT, so a failing help call still hands its output to the option checks.
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  return result.Output;
}

// The check runs both ways; manOnly may excuse options that only the manual page names, but
// nothing excuses a help option the page lacks.
void ExpectSameOptions(const std::set<std::string>& help, const std::set<std::string>& man,
                       const std::set<std::string>& manOnly) {
  for (const std::string& option : help) {
    EXPECT_EQ(man.count(option), 1u) << option << " is missing from the manual page";
  }
  for (const std::string& option : man) {
    EXPECT_TRUE(help.count(option) == 1 || manOnly.count(option) == 1)
        << option << " is in the manual page but not in the help";
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ManPages, TheLaunchersPageNamesItsOptions) {
  const std::string help = Help({JORV_LAUNCHER_EXE, "--help"});
  ExpectSameOptions(Options(help), Options(ManPage("jorv-launcher.1")), {"-h"});
  for (const std::string& line : Lines(help)) EXPECT_LE(line.size(), 100u) << line;
}

TEST(ManPages, ThePublishersPageNamesEveryCommandAndOption) {
  const std::string overview = Help({JORV_PUBLISH_EXE, "help"});
  const std::string man = ManPage("jorv-publish.1");
  std::set<std::string> helpOptions = Options(overview);
  const std::regex command(R"(^  ([a-z]+) +\S)");
  int commands = 0;
  // Commands are read only after "commands:"; without that word, find gives npos and substr throws
  // out_of_range, which fails the test.
  for (const std::string& line : Lines(overview.substr(overview.find("commands:")))) {
    std::smatch match;
    if (!std::regex_search(line, match, command)) continue;
    ++commands;
    // The space after the name keeps a command from matching a longer heading that merely begins
    // with it.
    EXPECT_NE(man.find("\n.SS " + match[1].str() + " "), std::string::npos)
        << match[1] << " has no section";
    helpOptions.merge(Options(Help({JORV_PUBLISH_EXE, "help", match[1]})));
  }
  // A floor of 7 keeps a command pattern that matches nothing from passing unnoticed.
  EXPECT_GE(commands, 7);
  ExpectSameOptions(helpOptions, Options(man), {});
}

}  // namespace
}  // namespace jorv
