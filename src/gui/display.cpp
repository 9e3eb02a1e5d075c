/*
 * Chooses Qt's platform list from the environment, tests whether that list asks for offscreen
 * first, and builds the warning shown when no display can be reached.
 */
#include "gui/display.h"

#include <cstdlib>

namespace jorv {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give "".
  return value ? value : "";
}

}  // namespace

std::string QtPlatformsToTry() {
#ifdef __APPLE__
  return {};
#else
  std::string platforms = Environment("QT_QPA_PLATFORM");
  // With QT_QPA_PLATFORM unset and WAYLAND_DISPLAY set, the result is "wayland;xcb;offscreen".
  if (platforms.empty()) platforms = Environment("WAYLAND_DISPLAY").empty() ? "xcb" : "wayland;xcb";
  if (platforms.find("offscreen") == std::string::npos) platforms += ";offscreen";
  return platforms;
#endif
}

bool OffscreenRequested(const std::string& platforms) {
  // rfind from position 0 tests for a prefix only: "offscreen;xcb" is true, while "xcb;offscreen"
  // is false.
  return platforms.rfind("offscreen", 0) == 0;
}

std::string NoDisplayWarning() {
  std::string display = Environment("DISPLAY");
  display = display.empty() ? "DISPLAY unset" : "DISPLAY=" + display;
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  if (!wayland.empty()) display += ", WAYLAND_DISPLAY=" + wayland;
  return "WARNING: No display can be reached (" + display + "): running without a window.";
}

}  // namespace jorv
