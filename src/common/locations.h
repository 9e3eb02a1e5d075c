#pragma once

#include <string>
#include <string_view>

namespace jorv {

// What a location string names. The order is the members' ordinal.
enum TURLType { utFile, utHttp, utPackage };

// utPackage for a name ending in ".jorv-package" (tested first, so a web address
// of a package is a package), utHttp for http(s) and the two launcher schemes,
// utFile for anything else.
TURLType DetermineURLType(std::string_view location);

// A location as a run takes it in: its text and what it names, classified once.
struct TLocation {
  TURLType Kind = utFile;
  std::string Text;
};

// location with its kind (DetermineURLType).
TLocation ClassifyLocation(std::string_view location);

// Maps "jorv-launcher://" to "http://" and "jorv-launcher-s://" to "https://" and
// expands "${platform}" and "${version}": each the first occurrence only, wherever
// it stands, with the pattern matched regardless of ASCII case.
std::string NormalizeHttpLocation(std::string_view location);

// A file:// URL of this machine (no host, or "localhost"), as a desktop hands over
// an opened file, as the path it names with its percent-escapes decoded. Any other
// location, and a URL that does not decode to a path (a bad escape, a NUL), is
// returned as it is.
std::string FileUrlToPath(std::string_view location);

// The platform word sent to servers and matched against "unpackJreIf": the build's
// JORV_PLATFORM, by default the build host's ("Linux", "macOS").
const std::string& JorvLauncherPlatform();

// The default destination. Built for macOS: $HOME + "Library/Caches/com.jorv.cc.Jorv-Launcher/";
// elsewhere $XDG_CACHE_HOME (default $HOME/.cache) + "/jorv-launcher/".
const std::string& CacheDir();
// Built for macOS: $HOME + "Library/Application Support/"; elsewhere $XDG_DATA_HOME
// (default $HOME/.local/share) + "/jorv-launcher/".
const std::string& AppDir();

// Computes CacheDir and AppDir from the environment. Runs once at start-up before
// any worker exists; tests call it again after changing HOME or the XDG variables.
void InitLocations();

// The per-run temporary folder, created with mode 0700 on the first call below the
// system's temporary folder; the same string, ending in "/", on every later call.
// Throws Error when no folder can be made there.
const std::string& TempDir();

// Makes directory exist (parents included), trying at most five times with a
// pause of 10 ms after each failed attempt, so that concurrent creators of the same
// tree all succeed; throws EInOutError "Unable to create directory: "<path>"."
// followed by the last attempt's reason otherwise.
void CreateDirWithRetries(const std::string& directory);

}  // namespace jorv
