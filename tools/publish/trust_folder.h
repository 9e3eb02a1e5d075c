#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace jorv::publish {

// The trust documents a publisher serves or packs, from a folder of files N.xml,
// by version. Versions 2, 3, … without a gap are taken, each at most 64 KiB, read
// strictly and carrying its own number. 1.xml, the version launchers are built with,
// is not taken; when it is there the chain is verified from it, step by step.
// Throws Error naming the file and what is wrong with it.
std::map<std::uint64_t, std::string> ReadTrustFolder(const std::string& folder);

// "N.xml" for a version; the file name in the folder and the last part of its path.
std::string TrustFileName(std::uint64_t version);

}  // namespace jorv::publish
