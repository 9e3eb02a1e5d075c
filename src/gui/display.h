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

// The one warning line for a run that wanted a display and has none.
std::string NoDisplayWarning();

}  // namespace jorv
