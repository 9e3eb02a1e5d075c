#pragma once

#include <string>

namespace jorv {

// The Qt platforms to try, in order, as the value of Qt's "-platform" option:
// what QT_QPA_PLATFORM asks for, else the session's display (Wayland when
// WAYLAND_DISPLAY is set, then X11), and "offscreen" last, so that a display
// that cannot be reached means a run without a window instead of an abort.
// Empty where the platform always has a display (macOS).
std::string QtPlatformsToTry();

// Whether the list asks for no display in the first place.
bool OffscreenRequested(const std::string& platforms);

// Whether a window can be shown on one of platforms (QtPlatformsToTry), tried in
// order up to "offscreen": an X server that takes a connection (through libxcb,
// loaded only for that), a Wayland compositor whose socket takes one, or a platform
// that cannot be tried without Qt. Loads no Qt library.
bool DisplayReachable(const std::string& platforms);

// The one warning line for a run that wanted a display and has none.
std::string NoDisplayWarning();

// The environment variable in which the launcher tells its window program, which it
// starts in its own place, the launcher's own absolute path; the window program takes
// it out of its environment, so that the application never sees it.
inline constexpr const char* kLauncherProgramVariable = "JORV_LAUNCHER_PROGRAM";

}  // namespace jorv
