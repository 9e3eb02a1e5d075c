/*
 * Reads the launcher's command line into TProgramOptions and answers what is not a run.
 * ParseProgramOptions walks the arguments once, taking options until the first argument that is
 * not one, which becomes the location; everything after it belongs to the application.
 * HideProxyCredentials repeats the same walk over argv to mask proxy passwords in place, so the
 * parse must have copied them first. UseProxyChoice hands the chosen proxy to the HTTP client, and
 * AnswerProgramOption prints the help, version or usage error, or passes the installed
 * applications' options on to AnswerInstalledAppsOption.
 */
#include "app/program_options.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/installed_apps.h"
#include "common/errors.h"
#include "common/proxy_route.h"
#include "fetch/retry_policy.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

namespace {

// The text printed for "--help" on standard output, and after each usage error on standard error.
constexpr const char* kUsage =
    "usage: jorv-launcher [--verify] [--retry-for=SECONDS] LOCATION [ARGUMENT]...\n"
    "       jorv-launcher --help | --version\n"
    "       jorv-launcher --list [--json] | --remove NAME|DESTINATION | --cleanup\n"
    "\n"
    "Installs or brings up to date the application that LOCATION describes and starts\n"
    "it; the ARGUMENTs go on to the application. LOCATION is one of:\n"
    "  jorv-launcher://HOST/PATH, jorv-launcher-s://HOST/PATH   a link (http, https)\n"
    "  http://... or https://...                                a launch descriptor\n"
    "  PATH.jorv-package or file:///PATH.jorv-package           a package file\n"
    "  PATH                                                     a local descriptor\n"
    "Without a display it runs in the terminal; the session log goes to standard output.\n"
    "--verify reads every installed file again instead of trusting the record of the\n"
    "last verified run.\n"
    "--list shows the installed applications (--json for scripts), --remove takes one\n"
    "away with its menu entry, --cleanup frees runtimes no application uses.\n"
    "--retry-for=SECONDS waits out a server that cannot be reached or answers 5xx or\n"
    "429 for that long in all, per file and for the descriptor (default 60; 0: no\n"
    "retries); the environment variable JORV_LAUNCHER_RETRY_SECONDS does the same.\n"
    "--proxy URL sends every request through the proxy at URL (http://HOST:PORT, with\n"
    "USER:PASSWORD@ before HOST when it asks for them); --no-proxy sends them straight.\n"
    "Without either, http_proxy, https_proxy and no_proxy decide when set, else the\n"
    "desktop's proxy settings (a PAC file, WPAD). Proxy credentials may also be kept\n"
    "in ~/.config/jorv-launcher/proxy-credentials (mode 0600), one line per proxy:\n"
    "  http://proxy.example.com:3128 USER PASSWORD\n"
    "\n"
    "example:\n"
    "  jorv-launcher jorv-launcher-s://apps.example.com/hello/hello.xml\n";

// Its size is the offset at which the number of seconds begins.
constexpr std::string_view kRetryForOption = "--retry-for=";

}  // namespace

TProgramOptions ParseProgramOptions(const std::vector<std::string>& arguments) {
  TProgramOptions options;
  // Every error return goes through here: it sets the action and message and returns a copy of the
  // options, with whatever was parsed before left as it was.
  const auto usageError = [&](std::string error) {
    options.Action = TProgramOptions::paUsageError;
    options.Error = std::move(error);
    return options;
  };
  std::optional<std::chrono::milliseconds> retryBudget;
  // Proxy options leave it false, so "--proxy=URL --remove app" still reaches the installed
  // applications, while "--verify --list" falls through to the unknown-option branch.
  bool runOptionSeen = false;  // the launcher's own questions come first or not at all
  std::size_t index = 0;
  for (; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--no-proxy") {
      options.Inputs.Proxy = TProxyOverride{TProxyOverride::pkNoProxy, ""};
    } else if (argument == "--proxy") {
      // A bare "--proxy" as the last argument has no address to take.
      if (index + 1 >= arguments.size()) return usageError("--proxy needs an address");
      options.Inputs.Proxy = TProxyOverride{TProxyOverride::pkProxy, arguments[++index]};
    } else if (argument.starts_with("--proxy=")) {
      // 8 is the length of "--proxy=", so the rest is the address, which may be empty.
      options.Inputs.Proxy = TProxyOverride{TProxyOverride::pkProxy, argument.substr(8)};
    } else if (argument == "--verify") {
      options.Inputs.Verify = true;
      runOptionSeen = true;
    } else if (argument.starts_with(kRetryForOption)) {
      const std::string value = argument.substr(kRetryForOption.size());
      // A later "--retry-for=" before the location overrides an earlier one; one after the
      // location is the application's.
      retryBudget = ParseRetryBudget(value);
      if (!retryBudget) return usageError("\"" + value + "\" is no number of seconds");
      runOptionSeen = true;
    } else if (!runOptionSeen && (argument == "--help" || argument == "-h")) {
      options.Action = TProgramOptions::paHelp;
      return options;
    } else if (!runOptionSeen && argument == "--version") {
      options.Action = TProgramOptions::paVersion;
      return options;
    } else if (!runOptionSeen &&
               (argument == "--list" || argument == "--remove" || argument == "--cleanup")) {
      options.Action = TProgramOptions::paInstalledApps;
      // The option itself and everything after it are handed on: {"--no-proxy", "--remove", "app"}
      // gives {"--remove", "app"}.
      options.InstalledAppsArguments.assign(arguments.begin() + index, arguments.end());
      return options;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return usageError("unknown option \"" + argument + "\"");
    } else {
      break;
    }
  }
  // Without the option the budget is empty, and ProcessRetryPolicy decides on its own.
  options.Inputs.Retry = ProcessRetryPolicy(retryBudget);
  if (index < arguments.size()) {
    options.HasLocation = true;
    options.Inputs.Location = LocationOf(arguments[index]);
    // Passed on unchanged, even arguments that look like the launcher's options.
    options.Inputs.ApplicationArguments.assign(arguments.begin() + index + 1, arguments.end());
  }
  return options;
}

void HideProxyCredentials(int argc, char* argv[]) {
  // As ParseProgramOptions reads them: options up to the location, never the
  // application's arguments after it.
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--proxy") {
      // The next argument is the address, as the parse reads it; a bare "--proxy" at the end has
      // nothing to mask.
      if (index + 1 < argc) HideCredentialsInArgument(argv[++index]);
    } else if (argument.starts_with("--proxy=")) {
      // Points just past "--proxy=", at the address inside argv itself.
      HideCredentialsInArgument(argv[index] + 8);
    } else if (argument.empty() || argument[0] != '-') {
      return;
    }
  }
}

std::optional<int> UseProxyChoice(const TProxyOverride& choice) {
  try {
    SetProxyOverride(choice);
  } catch (const Error& error) {
    // The address may hold a password: only the reason is shown.
    std::fprintf(stderr, "jorv-launcher: --proxy: %s\n", error.what());
    return kExitUsage;
  }
  return std::nullopt;
}

std::optional<int> AnswerProgramOption(const TProgramOptions& options, const TTrustVersion& trust) {
  switch (options.Action) {
    case TProgramOptions::paRun:
      return std::nullopt;
    case TProgramOptions::paHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case TProgramOptions::paVersion:
      std::printf("jorv-launcher %s (%s%s)\n", ResourceVersionInfo().c_str(),
                  JorvLauncherPlatform().c_str(),
                  TrustsDevelopmentKey() ? ", development key" : "");
      for (const TTrustedKey& key : trust.Keys) {
        std::printf("trusts key %s (%s)\n", key.Id.c_str(), AlgorithmWord(key.Algorithm));
      }
      return 0;
    case TProgramOptions::paInstalledApps:
      // Gets the option and the arguments that follow it, as the parse stored them.
      return AnswerInstalledAppsOption(options.InstalledAppsArguments);
    case TProgramOptions::paUsageError:
      // The message, a blank line, then the full usage.
      std::fprintf(stderr, "jorv-launcher: %s\n\n%s", options.Error.c_str(), kUsage);
      return kExitUsage;
  }
  // Reached only for an Action value outside the enum.
  return std::nullopt;
}

}  // namespace jorv
