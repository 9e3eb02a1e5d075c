#pragma once

#include <map>
#include <string>
#include <vector>

#include "format/settings.h"

namespace jorv {

// Why the launcher refuses to install the listed file, or empty: a name the
// launcher keeps for itself, or no digest to check the file against.
std::string ListedFileRefusal(const TFileEntry& file);

// The names an install puts into its destination and where each comes from: one
// listed file, or one entry of one archive. Main thread only.
class TUnpackedNames {
 public:
  // The listed files' names are taken first.
  explicit TUnpackedNames(const std::vector<TFileEntry>& listed);

  // Claims for the archive (its listed name) the names its entries unpack to, as
  // confined names. Empty when all were free; otherwise claims nothing and says
  // which entry collides with what: a listed file or another archive's entry.
  std::string Claim(const std::string& archive, const std::vector<std::string>& names);

 private:
  // Name to its owner: "" for a listed file, else the archive's name.
  std::map<std::string, std::string> owners_;
};

}  // namespace jorv
