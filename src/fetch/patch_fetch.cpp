// The downloader's second way to a file: a patch from the version in place.

#include <cstdio>

#include "common/byte_count.h"
#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/logger.h"
#include "fetch/downloader.h"
#include "install/file_digests.h"
#include "install/patch_apply.h"
#include "install/staging.h"

namespace jorv {

namespace {

// Pads the index to at least two digits, so 7 and "a.jar" give "#07 a.jar".
std::string FileLinePrefix(int index, const std::string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "#%.2d ", index);
  return number + name;
}

}  // namespace

// Builds the tail of a log line that shows the patch's source digest and its byte count next to
// the byte count of the whole file.
std::string TDownloader::PatchedText(const TPatchEntry& patch, const TFileEntry& file) {
  return " patched from " + Sha256DigestText(patch.From) + ": " + WholeByteCountText(patch.Size) +
         " instead of " + WholeByteCountText(file.Size);
}

// Downloads the patch as if it were an ordinary file, then applies it to the file in place,
// writing the result into the file's own staging part. It returns true only when the result
// matches the listed digests. On any failure it removes what the patch left and returns false, and
// the warning says the whole file will be fetched.
bool TDownloader::StageFromPatch(THttpClient& client, TConfinedDir& destination,
                                 const TFileEntry& file, const TPatchEntry& patch,
                                 const std::string& line, TFileProgress& progress) {
  const std::string prefix = FileLinePrefix(index_, file.Name);
  const TFileEntry patchFile = PatchAsFile(patch);
  const TStagingNames patchStaging = StagingNamesOf(patchFile);
  const TStagingNames staging = StagingNamesOf(file);
  // Also passed to ApplyPatch so that a stopped run cuts the work short. In the catch block it
  // silences the warning.
  const auto stopped = [this] { return worker_.Thread().GetTerminated(); };
  bool applying = false;
  try {
    if (!StageFromServer(client, destination, patchFile, line, progress)) return false;
    // From here on, staging.Part may be written by this method, so the catch block removes it only
    // after this point.
    applying = true;
    // Any earlier partial download of the whole file is discarded, because the patched result is
    // written to the same part name.
    destination.Remove(staging.Part);
    destination.Remove(staging.Validator);
    bool matches = false;
    {
      const TOwnedFd earlier = destination.OpenForRead(file.Name);
      const TOwnedFd patchBytes = destination.OpenForRead(patchStaging.Part);
      if (earlier.Get() < 0 || patchBytes.Get() < 0) {
        throw Error("The earlier version or the patch is gone.");
      }
      TOwnedFd result = destination.CreateFileForUpdate(staging.Part, 0644);
      TListedDigests digests(file);
      matches =
          ApplyPatch(earlier.Get(), patchBytes.Get(), result.Get(), file.Size, digests, stopped);
      // A write error may only surface at close, so an unchecked close could leave a short file
      // counted as done.
      if (result.Close() != 0) {
        throw EInOutError("Unable to write file \"" + destination.PathOf(staging.Part) + "\".");
      }
    }
    // The patch bytes are no longer needed whether the hash matches or not. On a mismatch the
    // catch block removes them again and also removes the result.
    destination.Remove(patchStaging.Part);
    destination.Remove(patchStaging.Validator);
    if (!matches) throw Error("The patched file's hash does not match.");
    return true;
  } catch (const std::exception& error) {
    // Nothing of a failed patch stays: neither its bytes nor what it made.
    try {
      destination.Remove(patchStaging.Part);
      destination.Remove(patchStaging.Validator);
      if (applying) destination.Remove(staging.Part);
    } catch (const std::exception&) {
    }
    // A stopped run returns false quietly, without a warning.
    if (stopped()) return false;
    Services.Log->Add("WARNING: " + prefix + " - the patch \"" + patch.Name +
                      "\" failed: " + error.what() + " - fetching the whole file.");
    return false;
  }
}

}  // namespace jorv
