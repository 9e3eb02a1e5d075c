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

}  // namespace jorv
