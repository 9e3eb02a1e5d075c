#pragma once

#include <string>

namespace jorv {

// $HOME with a "/" appended unless it is empty or already ends in a delimiter.
std::string HomeDir();

// The default destination. Built for macOS: $HOME + "Library/Caches/com.jorv.cc.Jorv-Launcher/";
// elsewhere $XDG_CACHE_HOME (default $HOME/.cache) + "/jorv-launcher/".
const std::string& CacheDir();
// Built for macOS: $HOME + "Library/Application Support/"; elsewhere $XDG_DATA_HOME
// (default $HOME/.local/share) + "/jorv-launcher/".
const std::string& AppDir();

// Where the user's menu entries go: $XDG_DATA_HOME (default $HOME/.local/share) +
// "/applications/"; empty when built for macOS, whose menus are made otherwise.
std::string MenuEntriesDir();

// Computes CacheDir and AppDir from the environment. Runs once at start-up before
// any worker exists; tests call it again after changing HOME or the XDG variables.
void InitLocations();

// Where the session logs live: "$XDG_STATE_HOME/jorv-launcher/logs/", with
// "~/.local/state" when the variable is unset or not absolute.
std::string SessionLogFolder();

// The per-run temporary folder, created with mode 0700 on the first call below the
// system's temporary folder; the same string, ending in "/", on every later call.
// Throws Error when no folder can be made there.
const std::string& TempDir();

}  // namespace jorv
