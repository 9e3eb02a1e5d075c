#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace jorv {

// What a tree of the runtime store says it holds, by name inside the tree: the
// SHA-256 it was built with (digest text) and the size. An index, no authority:
// any process of the user can rewrite it along with the files.
struct TManifestFile {
  std::string Digest;
  std::uint64_t Size = 0;

  bool operator==(const TManifestFile&) const = default;
};
using TManifestFiles = std::map<std::string, TManifestFile>;

// The manifest of the tree of the archive whose digest is archiveDigest: a header
// line, the digest, "files N", then per file "<digest> <size> <name length>" and the
// name on a line of its own, and last "check " with the SHA-1 of all before it.
std::string RuntimeManifestText(std::string_view archiveDigest, const TManifestFiles& files);

// The files text lists, when it is exactly what RuntimeManifestText writes for
// archiveDigest (names in order, numbers without leading zeros); none for anything else.
std::optional<TManifestFiles> ParseRuntimeManifest(std::string_view text,
                                                   std::string_view archiveDigest);

}  // namespace jorv
