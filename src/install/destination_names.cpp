/*
 * Refuses unfit listed files and tracks which source owns each name written into the destination.
 * TUnpackedNames starts with the listed files' confined names, and each archive then claims its
 * entries' names through Claim, which takes all of them or none.
 */
#include "install/destination_names.h"

#include "common/confined_path.h"
#include "common/strings.h"
#include "format/reserved_names.h"

namespace jorv {

std::string ListedFileRefusal(const TFileEntry& file) {
  const std::string reserved = ReservedNameOf(PathDelimiterWeb(file.Name));
  // Checked before the digest, so a reserved name without a digest gets the reserved-name message.
  if (!reserved.empty()) {
    return "Refused file \"" + file.Name + "\": the launcher keeps \"" + reserved +
           "\" in its destination for itself.";
  }
  if (!file.HasDigest()) {
    return "Refused file \"" + file.Name +
           "\": it lists neither sha1 nor sha256, so it can "
           "never be verified.";
  }
  return {};
}

TUnpackedNames::TUnpackedNames(const std::vector<TFileEntry>& listed) {
  for (const TFileEntry& file : listed) {
    const TConfinedPath confined = ConfineToFolder(PathDelimiterWeb(file.Name));
    if (confined.Refusal.empty()) owners_.emplace(confined.Relative, std::string());
  }
}

std::string TUnpackedNames::Claim(const std::string& archive,
                                  const std::vector<std::string>& names) {
  std::map<std::string, std::string> claimed;
  for (const std::string& name : names) {
    const auto owner = owners_.find(name);
    const std::string entry = "The entry \"" + name + "\" of archive \"" + archive + "\"";
    if (owner != owners_.end() && owner->second.empty()) {
      return entry + " would overwrite the listed file \"" + name + "\".";
    }
    if (owner != owners_.end() && owner->second != archive) {
      return entry + " would overwrite the entry \"" + name + "\" of archive \"" + owner->second +
             "\".";
    }
    if (!claimed.emplace(name, archive).second) {
      return entry + " is in the archive twice.";
    }
  }
  // Merged only after every name passed, so a refused claim leaves owners_ as it was.
  owners_.merge(claimed);
  return {};
}

}  // namespace jorv
