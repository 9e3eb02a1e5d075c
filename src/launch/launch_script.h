#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jorv {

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

// Writes text to path, replacing whatever file was there. Throws EInOutError
// naming path.
void WriteLaunchScript(const std::string& path, std::string_view text);

}  // namespace jorv
