#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/trust.h"
#include "publishing/signer.h"

namespace jorv::publish {

// The trust documents a publisher serves or packs, from a folder of files N.xml,
// by version. Versions 2, 3, … without a gap are taken, each at most 64 KiB, read
// strictly and carrying its own number. 1.xml, the version launchers are built with,
// is not taken; when it is there the chain is verified from it, step by step.
// Throws Error naming the file and what is wrong with it.
std::map<std::uint64_t, std::string> ReadTrustFolder(const std::string& folder);

// "N.xml" for a version; the file name in the folder and the last part of its path.
std::string TrustFileName(std::uint64_t version);

// The trust version descriptors are signed under when signed with a trust folder: the
// newest one in it (1 when it holds none after 1.xml), with its keys where they are
// known (version 1's only from 1.xml).
struct TSigningTrust {
  std::uint64_t Version = 1;
  std::optional<TTrustVersion> Keys;
  std::string File;  // the folder's document of Version, for messages
};

// The signing trust of folder, read as ReadTrustFolder does. Throws as it does.
TSigningTrust ReadSigningTrust(const std::string& folder);
// The same, from documents ReadTrustFolder(folder) returned.
TSigningTrust SigningTrustOf(const std::string& folder,
                             const std::map<std::uint64_t, std::string>& documents);

// The descriptor text with its root attribute "trust" naming trust's version, so that a
// launcher holding an older version takes the versions up to it before it checks the
// signatures. Throws Error when trust's keys are known and none of keys is among them:
// launchers that hold that version would refuse every signature on it.
std::string NameSigningTrust(std::string_view descriptorText, const TSigningTrust& trust,
                             const std::vector<TSigningKey>& keys);

}  // namespace jorv::publish
