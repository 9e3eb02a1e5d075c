/*
 * Names a download's staging files after a SHA-1 key built from the entry's name, size, SHA-1 and
 * any SHA-256, so a change to any of these gives fresh names. RemoveStagingLeftovers removes every
 * staging entry that is not the part or validator of a listed file or one of its patches.
 * BytesStillToFetch counts a file at its expected size as fully fetched, and otherwise subtracts
 * the bytes of its part file.
 */
#include "install/staging.h"

#include <algorithm>
#include <set>

#include "common/confined_path.h"
#include "common/files.h"
#include "common/sha1.h"

namespace jorv {

namespace {

constexpr const char* kPartSuffix = ".part";
constexpr const char* kValidatorSuffix = ".validator";

std::string StagingKey(const TFileEntry& file) {
  return Sha1Hex(file.Name + '\n' + std::to_string(file.Size) + '\n' + file.Sha1 +
                 (file.Sha256.empty() ? "" : '\n' + file.Sha256));
}

}  // namespace

TStagingNames StagingNamesOf(const TFileEntry& file) {
  const std::string stem = std::string(kStagingFolder) + "/" + StagingKey(file);
  // RemoveStagingLeftovers keeps only the first two of these names.
  return {stem + kPartSuffix, stem + kValidatorSuffix, stem + ".from-package"};
}

TFileEntry PatchAsFile(const TPatchEntry& patch) {
  return TFileEntry(patch.Name, patch.Size, {}, {}, {}, patch.Sha256);
}

void RemoveStagingLeftovers(TConfinedDir& destination, const std::vector<TFileEntry>& files) {
  std::set<std::string> kept;
  const auto keep = [&](const TFileEntry& file) {
    const std::string key = StagingKey(file);
    kept.insert(key + kPartSuffix);
    kept.insert(key + kValidatorSuffix);
  };
  for (const TFileEntry& file : files) {
    keep(file);
    for (const TPatchEntry& patch : file.Patches) keep(PatchAsFile(patch));
  }
  for (const std::string& name : destination.List(kStagingFolder)) {
    // List gives bare names, matching the bare key-plus-suffix entries in kept.
    if (kept.count(name)) continue;
    destination.RemoveTree(std::string(kStagingFolder) + "/" + name);
  }
}

std::int64_t BytesStillToFetch(const TConfinedDir& destination, const TFileEntry& file) {
  // A name the downloaders refuse fails the run there; here it counts whole.
  if (!ConfineToFolder(file.Name).Refusal.empty()) return file.Size;
  if (const auto status = destination.Status(file.Name);
      status && S_ISREG(status->st_mode) && status->st_size == file.Size) {
    return 0;
  }
  std::int64_t staged = 0;
  if (const auto status = destination.Status(StagingNamesOf(file).Part);
      status && S_ISREG(status->st_mode) && status->st_size <= file.Size) {
    staged = status->st_size;
  }
  return std::max<std::int64_t>(0, file.Size - staged);
}

}  // namespace jorv
