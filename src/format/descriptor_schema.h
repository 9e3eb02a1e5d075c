#pragma once

#include <string>
#include <string_view>

#include "format/settings.h"

namespace jorv {

// A root attribute whose value the settings keep as text; Published when a
// publisher writes it (the nonce is the server's to echo, never written ahead).
struct TRootTextAttribute {
  std::string_view Name;
  std::string TDescriptorSettings::*Member;
  bool Published;
};

// The root's text attributes, in the order a publisher writes them. The reader
// stores each one as written, then expands "destination"; the root's other two
// attributes, "optimistic" and "offlineDays", are read as a flag and a number.
inline constexpr TRootTextAttribute kRootTextAttributes[] = {
    {"version", &TDescriptorSettings::Version, true},
    {"app", &TDescriptorSettings::App, true},
    {"platform", &TDescriptorSettings::Platform, true},
    {"base", &TDescriptorSettings::Base, true},
    {"origin", &TDescriptorSettings::Origin, true},
    {"destination", &TDescriptorSettings::Destination, true},
    {"nonce", &TDescriptorSettings::Nonce, false},
    {"shortcut", &TDescriptorSettings::Shortcut, true},
    {"icon", &TDescriptorSettings::Icon, true},
};

// The one value of "shortcut" that asks for a menu entry.
inline constexpr std::string_view kMenuShortcut = "menu";

inline constexpr std::string_view kRootTag = "jorv-launch-descriptor";

// A patch of the file listed before it: the element and its attributes.
inline constexpr std::string_view kPatchTag = "patch";
inline constexpr std::string_view kPatchFromAttribute = "from";
inline constexpr std::string_view kPatchNameAttribute = "name";
inline constexpr std::string_view kPatchSizeAttribute = "size";
inline constexpr std::string_view kPatchSha256Attribute = "sha256";
inline constexpr std::string_view kOptimisticAttribute = "optimistic";
inline constexpr std::string_view kOfflineDaysAttribute = "offlineDays";

}  // namespace jorv
