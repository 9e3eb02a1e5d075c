#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "format/settings.h"
#include "install/install_record.h"

namespace jorv {

// What an earlier attempt or run left of a listed file in its staging part.
struct TStagedPart {
  bool Present = false;  // something is there
  bool Regular = false;  // and it is a regular file
  std::int64_t Size = 0;
  bool HasValidator = false;  // with the ETag or Last-Modified its bytes came with
};

// Where a transfer of a listed file starts: From is what the part keeps (From equal
// to a listed size above 0: the part is complete, only its digest is left). A part
// that cannot be resumed (no regular file, too long, or no validator to ask the rest
// with) goes first.
struct TResumePoint {
  bool DiscardPart = false;
  std::int64_t From = 0;

  bool operator==(const TResumePoint&) const = default;
};
TResumePoint ResumePointOf(const TStagedPart& part, const TFileEntry& file);

// The present file's digests as one read of it found them.
struct TReadDigests {
  bool Matches = false;  // equal to every listed digest
  std::string Sha256;    // of the bytes read, when the entry lists patches
};

// What is found at a listed file's name before it is handled.
struct TPresentFile {
  bool Regular = false;    // a regular file is there
  TFileIdentity Identity;  // its identity, when Regular
  // None until the file has been read.
  std::optional<TReadDigests> Read;
  // Its digests were right but it could not be given its mode: it is replaced.
  bool ModeRefused = false;
  TStagedPart Part;  // the file's staging part
};

// What happens to a listed file.
enum class TFileAction {
  faKeep,             // the present file is the listed one
  faCheck,            // read the present file's digests, then choose again
  faPatch,            // apply Patch, fetched from the server, to the present file
  faFetch,            // fetch the file from the server, resuming at Resume.From
  faTakeFromPackage,  // extract the file from the run's package
};

struct TFileChoice {
  TFileAction Action = TFileAction::faFetch;
  const TPatchEntry* Patch = nullptr;  // faPatch: the listed patch from the present version
  TResumePoint Resume;                 // faFetch
  // A present file is not the listed one and is replaced (its bytes stay until the
  // verified ones take its name).
  bool Replaces = false;
  // A listed patch from the present version that is not worth its risk (as large
  // as the file, or under a name the file could not have): the file comes whole.
  const TPatchEntry* RefusedPatch = nullptr;
};

// Chooses what happens to file, given what is present, the destination's record
// of it (none: no record, or it names no such file) and whether the run's files
// come from a package. The present file is kept unread when the record vouches for
// it (same identity, same strongest digest); otherwise it must be read first.
// Patches come only from a server, and only from a version whose SHA-256 was read.
TFileChoice ChooseFile(const TPresentFile& present, const TRecordedFile* recorded,
                       const TFileEntry& file, bool fromPackage);

}  // namespace jorv
