#pragma once

#include <string>
#include <string_view>

namespace jorv {

// The launcher's own programs beside the one users start.
inline constexpr std::string_view kWindowProgramName = "jorv-launcher-window";
inline constexpr std::string_view kPacHelperName = "jorv-launcher-pac";

// The launcher's program name: beside this program (a build tree), else in the
// launcher's own library folder, ../lib/jorv-launcher/ from this program's folder (as
// installed); empty when neither holds a program of that name.
std::string LauncherProgramFile(std::string_view name);

}  // namespace jorv
