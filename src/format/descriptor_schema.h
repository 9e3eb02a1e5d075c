#pragma once

#include <span>
#include <string>
#include <string_view>

#include "format/settings.h"

namespace jorv {

// A root attribute whose value the settings keep as text; Published when a
// publisher writes it into a new descriptor (the nonce is the server's to echo, never
// written ahead; the trust version is the signer's, taken from its trust folder).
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
    {"trust", &TDescriptorSettings::Trust, false},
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
// A further base the files and patches may be fetched below, after "base".
inline constexpr std::string_view kMirrorTag = "mirror";
inline constexpr std::string_view kMirrorBaseAttribute = "base";
inline constexpr std::string_view kOptimisticAttribute = "optimistic";
inline constexpr std::string_view kOfflineDaysAttribute = "offlineDays";
inline constexpr std::string_view kTrustAttribute = "trust";

// Every element of a descriptor and every attribute the launcher reads on it, in one
// place: the publisher's check knows these names and no others, so a name added here
// is known to both at once.
inline constexpr std::string_view kRootAttributeNames[] = {
    "version",      // the oldest launcher version that may run the application
    "app",          // names the launch script
    "platform",     //
    "base",         // where the files are fetched from
    "origin",       // a package descriptor's served descriptor
    "destination",  // the install folder
    "optimistic",   // "true": start before every file is compared
    "offlineDays",  // days an install may start when the server cannot be reached
    "nonce",        // the server's echo of the launcher's request
    "trust",        // the trust version the signing keys belong to
    "shortcut",     // "menu": a successful run adds a menu entry
    "icon",         // the listed PNG or SVG file the menu entry shows
};
inline constexpr std::string_view kUnpackedSizeAttribute = "unpackedSize";
inline constexpr std::string_view kFileAttributeNames[] = {
    "name",
    "size",
    "sha1",
    "sha256",
    "chmod",
    "unpackJreIf",
    kUnpackedSizeAttribute,  // what an archive's unpacked files take, in bytes
};
inline constexpr std::string_view kLaunchAttributeNames[] = {"path"};
inline constexpr std::string_view kArgAttributeNames[] = {"value"};
inline constexpr std::string_view kSignatureAttributeNames[] = {"value", "algorithm", "key"};
inline constexpr std::string_view kPatchAttributeNames[] = {
    kPatchFromAttribute, kPatchNameAttribute, kPatchSizeAttribute, kPatchSha256Attribute};
inline constexpr std::string_view kMirrorAttributeNames[] = {kMirrorBaseAttribute};

struct TDescriptorElement {
  std::string_view Name;
  std::span<const std::string_view> Attributes;
};

// "files" only groups file elements for the reader's eye.
inline constexpr TDescriptorElement kDescriptorElements[] = {
    {kRootTag, kRootAttributeNames},   {"files", {}},
    {"file", kFileAttributeNames},     {"launch", kLaunchAttributeNames},
    {"arg", kArgAttributeNames},       {"signature", kSignatureAttributeNames},
    {kPatchTag, kPatchAttributeNames}, {kMirrorTag, kMirrorAttributeNames},
};

}  // namespace jorv
