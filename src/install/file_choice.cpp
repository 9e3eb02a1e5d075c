/*
 * Chooses how each listed file reaches its destination: keep it, read it first, patch it, fetch it
 * (maybe resuming a staged part) or take it from the package. ChooseFile decides in a fixed order,
 * using RecordVouches to skip the read and PatchWorthTaking and ResumePointOf on the fetch paths.
 */
#include "install/file_choice.h"

#include <algorithm>

#include "common/confined_path.h"
#include "install/file_digests.h"

namespace jorv {

namespace {

bool RecordVouches(const TPresentFile& present, const TRecordedFile* recorded,
                   const TFileEntry& file) {
  // A record of an archive entry, an empty digest or a changed identity never vouches.
  return recorded && present.Regular && recorded->FromArchive.empty() &&
         !recorded->Digest.empty() && recorded->Digest == StrongestDigestOf(file) &&
         recorded->Identity == present.Identity;
}

bool PatchWorthTaking(const TPatchEntry& patch, const TFileEntry& file) {
  return patch.Size < file.Size && ConfineToFolder(patch.Name).Refusal.empty();
}

}  // namespace

TResumePoint ResumePointOf(const TStagedPart& part, const TFileEntry& file) {
  if (!part.Present) return {};
  // For a listed size of 1000: a 1001-byte part or a folder is discarded, 1000 bytes is complete,
  // and 400 bytes resumes only with a validator.
  if (!part.Regular || part.Size > file.Size) return {true, 0};
  if (part.Size == 0) return {};
  if (part.Size == file.Size) return {false, part.Size};
  if (!part.HasValidator) return {true, 0};
  return {false, part.Size};
}

TFileChoice ChooseFile(const TPresentFile& present, const TRecordedFile* recorded,
                       const TFileEntry& file, bool fromPackage) {
  TFileChoice choice;
  if (present.Regular && !present.ModeRefused) {
    if (RecordVouches(present, recorded, file) || (present.Read && present.Read->Matches)) {
      choice.Action = TFileAction::faKeep;
      return choice;
    }
    if (!present.Read) {
      choice.Action = TFileAction::faCheck;
      return choice;
    }
  }
  // Reached when nothing regular is there, the mode was refused, or a read found other digests.
  choice.Replaces = present.Regular;
  if (fromPackage) {
    choice.Action = TFileAction::faTakeFromPackage;
    return choice;
  }
  // A patch is looked for only when the present bytes' SHA-256 was read; Patch and RefusedPatch
  // point into file.Patches.
  if (choice.Replaces && present.Read && !present.Read->Sha256.empty()) {
    const auto patch =
        std::find_if(file.Patches.begin(), file.Patches.end(),
                     [&](const TPatchEntry& p) { return p.From == present.Read->Sha256; });
    if (patch != file.Patches.end()) {
      if (PatchWorthTaking(*patch, file)) {
        choice.Action = TFileAction::faPatch;
        choice.Patch = &*patch;
        return choice;
      }
      choice.RefusedPatch = &*patch;
    }
  }
  choice.Action = TFileAction::faFetch;
  choice.Resume = ResumePointOf(present.Part, file);
  return choice;
}

}  // namespace jorv
