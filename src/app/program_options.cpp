#include "app/program_options.h"

#include <cstdio>
#include <string_view>

#include "app/installed_apps.h"
#include "common/errors.h"
#include "common/proxy_route.h"
#include "fetch/retry_policy.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

namespace {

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

}  // namespace

std::optional<int> TakeProxyOptions(int& argc, char** argv) {
  TProxyOverride choice;
  int index = 1;
  while (index < argc) {
    const std::string_view argument = argv[index];
    int taken = 0;
    if (argument == "--no-proxy") {
      choice = TProxyOverride{TProxyOverride::pkNoProxy, ""};
      taken = 1;
    } else if (argument == "--proxy" || argument.starts_with("--proxy=")) {
      std::string address;
      if (argument == "--proxy") {
        if (index + 1 >= argc) {
          std::fprintf(stderr, "jorv-launcher: --proxy needs an address\n\n%s", kUsage);
          return kExitUsage;
        }
        address = argv[index + 1];
        HideCredentialsInArgument(argv[index + 1]);
        taken = 2;
      } else {
        address = std::string(argument.substr(8));
        HideCredentialsInArgument(argv[index] + 8);
        taken = 1;
      }
      choice = TProxyOverride{TProxyOverride::pkProxy, address};
    } else if (argument == "--verify" || argument.starts_with("--retry-for=")) {
      ++index;
      continue;
    } else {
      break;
    }
    for (int from = index + taken; from <= argc; ++from) argv[from - taken] = argv[from];
    argc -= taken;
  }
  try {
    SetProxyOverride(choice);
  } catch (const Error& error) {
    // The address may hold a password: only the reason is shown.
    std::fprintf(stderr, "jorv-launcher: --proxy: %s\n", error.what());
    return kExitUsage;
  }
  return std::nullopt;
}

std::optional<int> AnswerLauncherOption(const std::vector<std::string>& arguments,
                                        const TTrustVersion& trust) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("jorv-launcher %s (%s%s)\n", ResourceVersionInfo().c_str(),
                JorvLauncherPlatform().c_str(), TrustsDevelopmentKey() ? ", development key" : "");
    for (const TTrustedKey& key : trust.Keys) {
      std::printf("trusts key %s (%s)\n", key.Id.c_str(), AlgorithmWord(key.Algorithm));
    }
    return 0;
  }
  // The installed applications.
  if (const auto status = AnswerInstalledAppsOption(arguments)) return status;
  // The run's own options stand before the location; SetCommandLine takes them out.
  for (const std::string& argument : arguments) {
    if (argument == "--verify") continue;
    if (argument.starts_with("--retry-for=")) {
      const std::string value = argument.substr(std::string_view("--retry-for=").size());
      if (!ParseRetryBudget(value)) {
        std::fprintf(stderr, "jorv-launcher: \"%s\" is no number of seconds\n\n%s", value.c_str(),
                     kUsage);
        return kExitUsage;
      }
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "jorv-launcher: unknown option \"%s\"\n\n%s", argument.c_str(), kUsage);
      return kExitUsage;
    }
    break;
  }
  return std::nullopt;
}

}  // namespace jorv
