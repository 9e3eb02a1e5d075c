#pragma once

#include <cstddef>
#include <optional>

namespace jorv {

// Hands out the files of a descriptor to the downloaders of a run: each file once,
// in list order, first come first served. Main thread only, so no lock is needed.
class TFileDispenser {
 public:
  explicit TFileDispenser(std::size_t count) : count_(count) {}

  // The index of the next file nobody has taken; none once all are taken.
  std::optional<std::size_t> Next() {
    if (next_ == count_) return std::nullopt;
    return next_++;
  }

 private:
  const std::size_t count_;
  std::size_t next_ = 0;
};

}  // namespace jorv
