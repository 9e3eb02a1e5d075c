/*
 * Table-driven checks of ParseProgramOptions. They test where the run's options end and the
 * application's arguments begin, which retry budget and proxy choice are taken, and which leading
 * arguments turn into help, version, installed-application or usage-error actions. A last check
 * shows that the option's retry budget wins over the environment variable's.
 */
#include "app/program_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "product/retry_variable.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

TEST(ParseProgramOptions, TheRunsOptionsStandBeforeTheLocationTheRestIsTheApplications) {
  ::unsetenv(kRetryBudgetVariable);
  struct Case {
    std::vector<std::string> given;
    std::string location;  // "": none
    std::vector<std::string> applicationArguments;
    bool verify;
    std::chrono::milliseconds budget;
    TProxyOverride::TKind proxy = TProxyOverride::pkNone;
  };
  // The second case shows "--verify" after the location going to the application and leaving
  // Verify false; in the fourth, only the 5 before the location counts, and "--retry-for=9" is
  // passed on.
  const Case cases[] = {
      {{"--verify", "jorv-launcher://h/a.xml", "x"}, "jorv-launcher://h/a.xml", {"x"}, true, 60s},
      {{"jorv-launcher://h/a.xml", "--verify"},
       "jorv-launcher://h/a.xml",
       {"--verify"},
       false,
       60s},
      {{}, "", {}, false, 60s},
      {{"--retry-for=5", "--verify", "a.xml", "--retry-for=9"},
       "a.xml",
       {"--retry-for=9"},
       true,
       5s},
      {{"--verify", "--retry-for=0", "a.xml"}, "a.xml", {}, true, 0s},
      {{"--proxy", "http://p:3128", "--verify", "a.xml", "--no-proxy"},
       "a.xml",
       {"--no-proxy"},
       true,
       60s,
       TProxyOverride::pkProxy},
      {{"--verify", "--no-proxy", "a.xml"}, "a.xml", {}, true, 60s, TProxyOverride::pkNoProxy},
      // The blanks of a pasted link go before anything is sent; "-" alone is a location.
      {{" jorv-launcher://h/a.xml \n", "-h"}, "jorv-launcher://h/a.xml", {"-h"}, false, 60s},
      {{"-"}, "-", {}, false, 60s},
  };
  for (const Case& c : cases) {
    const TProgramOptions options = ParseProgramOptions(c.given);
    const std::string name = c.given.empty() ? "(none)" : c.given.front();
    // Failures are labelled with the first argument, or "(none)" for an empty command line.
    ASSERT_EQ(options.Action, TProgramOptions::paRun) << name << ": " << options.Error;
    EXPECT_EQ(options.HasLocation, !c.location.empty()) << name;
    EXPECT_EQ(options.Inputs.Location.Text, c.location) << name;
    EXPECT_EQ(options.Inputs.ApplicationArguments, c.applicationArguments) << name;
    EXPECT_EQ(options.Inputs.Verify, c.verify) << name;
    EXPECT_EQ(options.Inputs.Retry.Budget, c.budget) << name;
    EXPECT_EQ(options.Inputs.Proxy.Kind, c.proxy) << name;
  }
}

TEST(ParseProgramOptions, TheLaunchersOwnQuestionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> given;
    TProgramOptions::TAction action;
    std::string error = {};
  };
  // "--list" after "--verify" is no longer a question of the launcher's own, so it is reported as
  // an unknown option.
  const Case cases[] = {
      {{"--help"}, TProgramOptions::paHelp},
      {{"-h", "ignored"}, TProgramOptions::paHelp},
      {{"--no-proxy", "--version"}, TProgramOptions::paVersion},
      {{"--list", "--json"}, TProgramOptions::paInstalledApps},
      {{"--proxy=http://p:1", "--remove", "app"}, TProgramOptions::paInstalledApps},
      {{"--verify", "--list"}, TProgramOptions::paUsageError, "unknown option \"--list\""},
      {{"--no-such-option", "x"},
       TProgramOptions::paUsageError,
       "unknown option \"--no-such-option\""},
      {{"--retry-for=soon", "x"},
       TProgramOptions::paUsageError,
       "\"soon\" is no number of seconds"},
      {{"--verify", "--retry-for=1", "--bad"},
       TProgramOptions::paUsageError,
       "unknown option \"--bad\""},
      {{"--verify", "--proxy"}, TProgramOptions::paUsageError, "--proxy needs an address"},
  };
  for (const Case& c : cases) {
    const TProgramOptions options = ParseProgramOptions(c.given);
    EXPECT_EQ(options.Action, c.action) << c.given.front();
    EXPECT_EQ(options.Error, c.error) << c.given.front();
  }
  // The leading "--no-proxy" is consumed by the parse and is not part of the arguments handed on.
  const TProgramOptions remove = ParseProgramOptions({"--no-proxy", "--remove", "app"});
  EXPECT_EQ(remove.InstalledAppsArguments, (std::vector<std::string>{"--remove", "app"}));
}

TEST(ParseProgramOptions, TheOptionsBudgetWinsOverTheEnvironments) {
  ::setenv(kRetryBudgetVariable, "7", 1);
  EXPECT_EQ(ParseProgramOptions({"a.xml"}).Inputs.Retry.Budget, 7s);
  EXPECT_EQ(ParseProgramOptions({"--retry-for=20", "a.xml"}).Inputs.Retry.Budget, 20s);
  ::unsetenv(kRetryBudgetVariable);
}

}  // namespace
}  // namespace jorv
