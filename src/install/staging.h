#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/confined_dir.h"
#include "format/reserved_names.h"
#include "format/settings.h"

namespace jorv {

// Where a listed file waits, inside the destination's staging folder, until its
// digest has matched: "<key>.part" holds the bytes fetched so far and
// "<key>.validator" the base they came from and the ETag or Last-Modified they came
// with, so that a later attempt (or run) can resume them from that base. The key is
// drawn from the file's name, size and digest, so a changed listing never resumes the
// wrong bytes. A file from a package is first extracted below the folder
// "<key>.from-package".
struct TStagingNames {
  std::string Part;
  std::string Validator;
  std::string FromPackage;
};
TStagingNames StagingNamesOf(const TFileEntry& file);

// A patch as a file to fetch: its name below base, its size and its SHA-256, so
// that it is staged, resumed and verified as a listed file is.
TFileEntry PatchAsFile(const TPatchEntry& patch);

// Empties the staging folder of everything but the resumable parts (and their
// validators) of files and of their patches: leftovers of earlier runs, unpack temporaries, parts
// of files no longer listed. Call only while holding the destination's lock.
void RemoveStagingLeftovers(TConfinedDir& destination, const std::vector<TFileEntry>& files);

// Bytes of file that a run still has to bring in: none when a regular file with
// the listed size is in place (it is most likely kept), else the listed size less
// what staging already holds of it.
std::int64_t BytesStillToFetch(const TConfinedDir& destination, const TFileEntry& file);

}  // namespace jorv
