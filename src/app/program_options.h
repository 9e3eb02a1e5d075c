#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/trust.h"

namespace jorv {

// Exit statuses of the programs' own command lines.
constexpr int kExitUsage = 2;

// The launcher's own options, answered before anything else starts. arguments
// are the command line after the program name. "--help" (or "-h") prints the
// usage and "--version" the version (", development key" after the platform when
// the build trusts its own throw-away keys) and the ids of the keys of trust, one
// line each ("trusts key ID (ed25519)"), on standard output: status 0. A first
// argument that begins with "-" and is neither is a usage error: a message and
// the usage on standard error, kExitUsage. Anything else is a location: nothing
// is printed and the result is empty.
std::optional<int> AnswerLauncherOption(const std::vector<std::string>& arguments,
                                        const TTrustVersion& trust);

// The proxy options, which may come before the location (and around --verify):
// "--proxy URL" (or "--proxy=URL") sends every request through that proxy,
// "--no-proxy" sends every request straight; either decides over the environment
// and the desktop's settings. Takes them out of argv (argc shrinks) and hands the
// choice to the HTTP client. A missing or unusable address is a usage error: a
// message on standard error and kExitUsage.
std::optional<int> TakeProxyOptions(int& argc, char** argv);

}  // namespace jorv
