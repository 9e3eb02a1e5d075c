/*
 * Decides, before any Qt library loads, whether a window can be shown. QtPlatformsToTry builds a
 * semicolon-separated platform list from the environment and appends "offscreen". DisplayReachable
 * walks that list in order, probing X through libxcb loaded at run time and Wayland through a
 * plain Unix socket connect. OffscreenRequested looks only at the list's first entry, and
 * NoDisplayWarning formats the line that reports DISPLAY and WAYLAND_DISPLAY. Every function reads
 * the process environment when it is called, so results follow whatever the environment holds at
 * that moment.
 */
#include "app/display.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/owned_fd.h"

namespace jorv {

namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether an X server takes a connection on DISPLAY, as Qt's xcb platform would make
// it (the same library, the same authorisation).
bool XServerAnswers() {
  if (Environment("DISPLAY").empty()) return false;
  // RTLD_LOCAL keeps libxcb's symbols out of the global namespace; a library that cannot be loaded
  // counts as no reachable X server.
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return false;
  using TConnect = void* (*)(const char*, int*);
  using THasError = int (*)(void*);
  using TDisconnect = void (*)(void*);
  const auto connect = reinterpret_cast<TConnect>(::dlsym(xcb, "xcb_connect"));
  const auto hasError = reinterpret_cast<THasError>(::dlsym(xcb, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool answers = false;
  if (connect && hasError && disconnect) {
    // A connection is returned even on failure, marked by its error.
    void* connection = connect(nullptr, nullptr);
    // Passing a null display name makes libxcb read DISPLAY itself; a has-error result of 0 is the
    // only case counted as an answer.
    answers = connection && hasError(connection) == 0;
    // The connection is released whether it succeeded or failed, before the library is closed.
    if (connection) disconnect(connection);
  }
  ::dlclose(xcb);
  return answers;
}

// Whether the Wayland compositor's socket (WAYLAND_DISPLAY, "wayland-0" when unset,
// below XDG_RUNTIME_DIR unless absolute) takes a connection.
bool WaylandCompositorAnswers() {
  std::string socketPath = Environment("WAYLAND_DISPLAY");
  // For example, with WAYLAND_DISPLAY unset and XDG_RUNTIME_DIR=/run/user/1000, the socket probed
  // is /run/user/1000/wayland-0.
  if (socketPath.empty()) socketPath = "wayland-0";
  if (socketPath.front() != '/') {
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    socketPath = runtime + "/" + socketPath;
  }
  sockaddr_un address{};
  // The ">=" leaves room for the terminating zero, which the zero-initialised address supplies.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const TOwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) return false;
  // Only the connect is tested; nothing is sent over the socket.
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool DisplayReachable(const std::string& platforms) {
  // An empty list, as on macOS, means the platform always has a display.
  if (platforms.empty()) return true;
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view platform = rest.substr(0, end);
    // Tracing "wayland;xcb;offscreen": "wayland" is probed first; if it fails, "xcb" is probed; if
    // that fails too, "offscreen" returns false.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty entries, as in "xcb;;offscreen", are skipped.
    if (platform.empty()) continue;
    // Reaching "offscreen" means nothing before it answered; matching by prefix also covers an
    // entry that carries options after the name.
    if (platform.starts_with("offscreen")) return false;
    if (platform.starts_with("xcb")) {
      if (XServerAnswers()) return true;
    } else if (platform.starts_with("wayland")) {
      if (WaylandCompositorAnswers()) return true;
    } else {
      // A platform that cannot be probed without Qt is assumed to work.
      return true;
    }
  }
  // This is reached only when the list ends without "offscreen" and no probe answered.
  return false;
}

std::string QtPlatformsToTry() {
#ifdef __APPLE__
  return {};
#else
  std::string platforms = Environment("QT_QPA_PLATFORM");
  // For example, with QT_QPA_PLATFORM unset and WAYLAND_DISPLAY set, the list becomes
  // "wayland;xcb;offscreen".
  if (platforms.empty()) platforms = Environment("WAYLAND_DISPLAY").empty() ? "xcb" : "wayland;xcb";
  // The search covers the whole list, so "offscreen" is never appended a second time.
  if (platforms.find("offscreen") == std::string::npos) platforms += ";offscreen";
  return platforms;
#endif
}

bool OffscreenRequested(const std::string& platforms) {
  // rfind starting at position 0 is a prefix test: "offscreen;xcb" gives true, while
  // "xcb;offscreen" gives false.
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
