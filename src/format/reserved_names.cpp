/*
 * Decides which destination paths fall under the launcher's own names and which archive entries
 * get written out.
 */
#include "format/reserved_names.h"

#include "common/confined_path.h"
#include "common/strings.h"

namespace jorv {

std::string ReservedNameOf(std::string_view name) {
  // Only the first component of the normalised path counts; a refused path reports free and is
  // left to the path check.
  const TConfinedPath confined = ConfineToFolder(name);
  if (!confined.Refusal.empty()) return {};
  const std::string_view relative = confined.Relative;
  const std::string_view first = relative.substr(0, relative.find('/'));
  for (const char* reserved : {kLockFileName, kInstallFolder, kStagingFolder, kLocationsFolder}) {
    if (first == reserved) return reserved;
  }
  return {};
}

bool IsUnpackedEntry(std::string_view name, bool isDirectory) {
  return !isDirectory && !EndsStr(name, "/") && !StartsStr("META-INF/", name) &&
         !StartsStr("com/jorv/utils/jarpack", name);
}

}  // namespace jorv
