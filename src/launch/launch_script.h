#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jorv {

class TConfinedDir;

// Where the launch script of app goes: destination, "/" unless it ends in one,
// app, ".sh".
std::string LaunchScriptPath(std::string_view destination, std::string_view app);

// text as one word that POSIX sh reads back unchanged: inside single quotes,
// each single quote written as '\''. Nothing expands inside.
std::string ShellQuote(std::string_view text);

// The script: "#!/bin/bash", an empty line, then the quoted executable, a space,
// the quoted arguments joined by single spaces, a space and "$@" (so arguments
// given to the script follow). Each line ends with a line feed.
std::string LaunchScriptText(std::string_view executable,
                             const std::vector<std::string>& arguments);

// The script's name inside the destination: app, ".sh". Throws EInOutError when
// app would place it outside (an absolute name, a ".." component).
std::string LaunchScriptName(std::string_view app);

// Writes text as the executable file name inside folder, replacing whatever file
// or link had that name, never writing through a link. Throws EInOutError
// "Unable to write the launch script" naming the path.
void WriteLaunchScript(TConfinedDir& folder, std::string_view name, std::string_view text);

}  // namespace jorv
