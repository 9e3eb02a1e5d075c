#pragma once

#include <string>

namespace jorv {

// The launcher's window program: "jorv-launcher-window" beside this program (a build
// tree), else in the launcher's own library folder, ../lib/jorv-launcher/ from this
// program's folder (as installed); empty when neither is there.
std::string WindowProgramPath();

// Replaces this process by the window program at path, with the same arguments and
// environment plus kLauncherProgramVariable naming this program. Returns only when it
// could not be started, with why.
std::string ExecWindowProgram(const std::string& path, char* const argv[]);

}  // namespace jorv
