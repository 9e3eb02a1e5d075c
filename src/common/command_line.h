#pragma once

#include <string>
#include <vector>

namespace jorv {

// The launcher's own command line, recorded once by main before any worker
// starts: argument 0 is the executable path, argument 1 the location, the rest
// go on to the launched application. A "--verify" right before the location is
// taken out of it and asks the run to read every present file (VerifyRequested);
// so is a "--retry-for=SECONDS", in either order (RetryForOption).
void SetCommandLine(int argc, const char* const* argv);
bool VerifyRequested();
// The SECONDS of "--retry-for=SECONDS", empty when none was given.
const std::string& RetryForOption();
const std::vector<std::string>& CommandLine();

// Argument 0, or "" when none was recorded.
std::string LauncherExecutablePath();

}  // namespace jorv
