#pragma once

#include <string>

namespace jorv {

// The path this program was started as (its command-line argument 0), recorded once
// by main before any worker starts: the program a fresh launcher process runs.
void SetLauncherExecutablePath(std::string path);

// Argument 0, or "" when none was recorded.
const std::string& LauncherExecutablePath();

// The absolute path of the program that started this one in its own place (the
// launcher, which hands a run with a display to its window program), recorded by
// main; empty when this program was started directly.
void SetLauncherProgramOverride(std::string path);
const std::string& LauncherProgramOverride();

}  // namespace jorv
