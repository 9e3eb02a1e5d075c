/*
 * Builds the ordered, distinct list of file bases once, then tracks which bases a run has given up
 * on. The drop set is guarded by a mutex, so downloaders on any thread share it.
 */
#include "fetch/file_bases.h"

#include <algorithm>

namespace jorv {

namespace {

// Example: base "a" with mirrors {"b", "", "a"} gives {"a", "b"}. Base "" with no mirrors gives
// {""}.
std::vector<std::string> DistinctBases(const std::string& base,
                                       const std::vector<std::string>& mirrors) {
  std::vector<std::string> bases;
  const auto add = [&](const std::string& address) {
    // Empty addresses and repeats are skipped. The first occurrence keeps its place.
    if (!address.empty() && std::find(bases.begin(), bases.end(), address) == bases.end()) {
      bases.push_back(address);
    }
  };
  add(base);
  for (const std::string& mirror : mirrors) add(mirror);
  // A descriptor without base still asks for its files there, as it always did.
  if (bases.empty()) bases.push_back(base);
  return bases;
}

}  // namespace

TFileBases::TFileBases(const std::string& base, const std::vector<std::string>& mirrors)
    : all_(DistinctBases(base, mirrors)) {}

void TFileBases::DropForThisRun(const std::string& base) {
  // The check comes before the lock: with one base, dropping it would leave nothing to fetch from.
  if (!HasMirrors()) return;
  std::lock_guard lock(mutex_);
  dropped_.insert(base);
}

bool TFileBases::IsDropped(const std::string& base) const {
  std::lock_guard lock(mutex_);
  // A base never dropped counts as not dropped, including one not in the list.
  return dropped_.count(base) != 0;
}

}  // namespace jorv
