#pragma once

#include <string>

namespace jorv {

// The path this program was started as (its command-line argument 0), recorded once
// by main before any worker starts: the program a fresh launcher process runs.
void SetLauncherExecutablePath(std::string path);

// Argument 0, or "" when none was recorded.
const std::string& LauncherExecutablePath();

}  // namespace jorv
