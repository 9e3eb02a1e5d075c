#pragma once

#include <string>
#include <string_view>

namespace jorv {

// Names the launcher keeps for itself inside a destination folder. Each one, and
// everything below it, belongs to the launcher: a descriptor may neither list a
// file there nor bring one in through an archive.
inline constexpr const char* kLockFileName = ".lock";
inline constexpr const char* kInstallFolder = ".jorv-install";
// What is not yet verified: files on their way in and unpack temporaries.
inline constexpr const char* kStagingFolder = ".jorv-staging";
// Kept below the cache folder, which is also the destination when a descriptor names none.
inline constexpr const char* kLocationsFolder = ".jorv-locations";

// The reserved name that name (a "/"-separated path inside a destination, read the
// way a confined path reads it: empty and "." components dropped) falls under, or
// empty when it is free. A name with a ".." component or none at all is left to the
// path check, which refuses it.
std::string ReservedNameOf(std::string_view name);

// Whether an archive entry of that name is unpacked into the destination: folders
// and the archive's own metadata (names under "META-INF/" and names beginning with
// "com/jorv/utils/jarpack", ASCII case ignored) never are.
bool IsUnpackedEntry(std::string_view name, bool isDirectory);

}  // namespace jorv
