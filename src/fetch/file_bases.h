#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace jorv {

// The addresses a run's files and patches are fetched below, in order of preference:
// the descriptor's base, then its mirrors. Shared by the run's downloaders, so that a
// base that served bytes other than the listed ones is asked by none of them again.
class TFileBases {
 public:
  // base first; repeated addresses, and empty mirrors, are left out (an empty base
  // too when there are mirrors).
  TFileBases(const std::string& base, const std::vector<std::string>& mirrors);

  const std::vector<std::string>& All() const { return all_; }
  // The most preferred base; empty when there is none.
  std::string First() const { return all_.empty() ? std::string() : all_.front(); }
  // More than one base: each failure of a file moves it on to the next.
  bool HasMirrors() const { return all_.size() > 1; }
  bool IsMirror(const std::string& base) const {
    return !base.empty() && !all_.empty() && base != all_.front();
  }

  // Any thread. With a single base nothing is dropped: there is nowhere else to go.
  void DropForThisRun(const std::string& base);
  bool IsDropped(const std::string& base) const;

 private:
  const std::vector<std::string> all_;
  mutable std::mutex mutex_;
  std::set<std::string> dropped_;
};

}  // namespace jorv
