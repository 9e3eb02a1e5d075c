#pragma once

#include <array>
#include <string>
#include <string_view>

namespace jorv {

// The launcher's own names, in one place: what the product calls itself and its folders.

// The two URL schemes that route a link to the launcher, read as http:// and https://.
inline constexpr std::string_view kPlainScheme = "jorv-launcher://";
inline constexpr std::string_view kSecureScheme = "jorv-launcher-s://";
// Every scheme a link may have: the launcher's two, then the web's.
inline constexpr std::array<std::string_view, 4> kLinkSchemes = {kPlainScheme, kSecureScheme,
                                                                 "http://", "https://"};
// How a package file's name ends.
inline constexpr std::string_view kPackageExtension = ".jorv-package";
// The launcher's folder below the user's cache and data folders, and the macOS cache folder.
inline constexpr std::string_view kUserFolderName = "jorv-launcher/";
inline constexpr std::string_view kMacCacheFolder = "Library/Caches/com.jorv.cc.Jorv-Launcher/";
// The shared base of the per-run temporary folders.
inline constexpr std::string_view kTempBaseName = "JorvLauncher";

// The platform word sent to servers and matched against "unpackJreIf": the build's
// JORV_PLATFORM, by default the build host's ("Linux", "macOS").
const std::string& JorvLauncherPlatform();

// True when the platform word is "macOS", which also chooses the macOS folders.
bool BuiltForMacOS();

// The launcher's own version, "1.1.18.0" for this release, built in from the
// project version; empty when the build carries none.
const std::string& ResourceVersionInfo();

// Whether this build trusts the development keys made in its build tree instead of
// a publisher's keys: such a launcher is for trying things out, never to hand out.
bool TrustsDevelopmentKey();

}  // namespace jorv
