#pragma once

#include <cstddef>
#include <memory>

namespace jorv {

// The earlier version and the result of a patch, each at one address as zstd's
// decoder needs them, with no more than budget bytes of the two resident at once.
// Where the system offers userfaultfd, a page comes in from its file when it is
// first touched (a result page from what was written back of it, zeros before)
// and, past the budget, the pages in longest go out again (the result's written
// to its file first): however a patch jumps about the earlier version, it costs
// the budget and no more. Elsewhere both are read into memory whole, and a pair
// larger than the budget is refused. Nothing is mapped from a file, so a file
// that another process cuts short never raises a signal: what went is read as
// zeros, and Finish says so.
class TPatchPages {
 public:
  // Throws EInOutError when the memory cannot be had, and Error when the pair is
  // larger than budget and cannot be paged. Without mayPage both are held whole,
  // as where the system offers no userfaultfd.
  TPatchPages(int earlierFd, std::size_t earlierSize, int resultFd, std::size_t resultSize,
              std::size_t budget, bool mayPage = true);
  ~TPatchPages();
  TPatchPages(const TPatchPages&) = delete;
  TPatchPages& operator=(const TPatchPages&) = delete;

  const char* Earlier() const;
  char* Result() const;
  // Whether pages come and go (userfaultfd), rather than all being held.
  bool Paged() const;
  // Throws Error when the earlier version has given fewer bytes than it had.
  void CheckEarlier() const;

  // Writes the result to its file and ends the paging: neither span may be
  // touched after it. Throws EInOutError when the result file cannot be written
  // or read back, and Error when the earlier version gave fewer bytes than it had.
  void Finish();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace jorv
