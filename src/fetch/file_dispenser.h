#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "install/destination_names.h"

namespace jorv {

// Hands out the files of a descriptor to the downloaders of a run: each file once,
// in list order, first come first served; and the names its archives unpack to,
// each to one archive. Main thread only, so no lock is needed.
class TFileDispenser {
 public:
  explicit TFileDispenser(std::size_t count) : count_(count) {}

  // The index of the next file nobody has taken; none once all are taken.
  std::optional<std::size_t> Next() {
    if (next_ == count_) return std::nullopt;
    return next_++;
  }

  // Claims names for the archive as TUnpackedNames::Claim does, listed being the
  // descriptor's files.
  std::string ClaimUnpackedNames(const std::vector<TFileEntry>& listed, const std::string& archive,
                                 const std::vector<std::string>& names) {
    if (!names_) names_.emplace(listed);
    return names_->Claim(archive, names);
  }

 private:
  const std::size_t count_;
  std::size_t next_ = 0;
  std::optional<TUnpackedNames> names_;
};

}  // namespace jorv
