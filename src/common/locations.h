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

// Maps "jorv-launcher://" to "http://" and "jorv-launcher-s://" to "https://" and
// expands "${platform}" and "${version}": each the first occurrence only, wherever
// it stands, with the pattern matched regardless of ASCII case.
std::string NormalizeHttpLocation(std::string_view location);

// The platform word sent to servers and matched against "unpackJreIf".
const std::string& JorvLauncherPlatform();

// $HOME + "Library/Caches/com.jorv.cc.Jorv-Launcher/": the default destination.
const std::string& CacheDir();
// $HOME + "Library/Application Support/".
const std::string& AppDir();

// Computes CacheDir and AppDir from the environment. Runs once at start-up before
// any worker exists; tests call it again after changing HOME.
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
