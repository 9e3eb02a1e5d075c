#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/run_inputs.h"
#include "format/trust.h"

namespace jorv {

// Exit statuses of the programs' own command lines.
constexpr int kExitUsage = 2;

// What the launcher's command line asks for, read once by main.
struct TProgramOptions {
  enum TAction {
    paRun,            // a run of Inputs (nothing to load without a location)
    paHelp,           // "--help" or "-h"
    paVersion,        // "--version"
    paInstalledApps,  // "--list", "--remove" or "--cleanup": InstalledAppsArguments
    paUsageError,     // Error says what is wrong
  };
  TAction Action = paRun;
  bool HasLocation = false;
  TRunInputs Inputs;
  std::vector<std::string> InstalledAppsArguments;  // from the option on
  std::string Error;
};

// The command line after the program name. Before the location stand the run's
// options, in any order: "--verify", "--retry-for=SECONDS" (else the environment's
// budget), "--proxy URL" (or "--proxy=URL") and "--no-proxy". The launcher's own
// questions ("--help", "--version", "--list", "--remove", "--cleanup") are taken only
// before any run option other than the proxy's. Any other argument that begins with
// "-" before the location is a usage error; everything after the location goes on
// to the application.
TProgramOptions ParseProgramOptions(const std::vector<std::string>& arguments);

// Overwrites the password of every "--proxy" address among the program's arguments
// with '*', so that it does not stay readable by other users in the process list;
// ParseProgramOptions has read them before.
void HideProxyCredentials(int argc, char* argv[]);

// Hands the proxy choice to the HTTP client. A missing or unusable address is a
// usage error: a message on standard error and kExitUsage.
std::optional<int> UseProxyChoice(const TProxyOverride& choice);

// Answers what is not a run: "--help" prints the usage and "--version" the version
// (", development key" after the platform when the build trusts its own throw-away
// keys) and the ids of the keys of trust, one line each ("trusts key ID (ed25519)"),
// on standard output, status 0; the installed applications' options as
// AnswerInstalledAppsOption does; a usage error prints its message and the usage on
// standard error, kExitUsage. None for a run.
std::optional<int> AnswerProgramOption(const TProgramOptions& options, const TTrustVersion& trust);

}  // namespace jorv
