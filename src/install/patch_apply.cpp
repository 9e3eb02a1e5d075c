#include "install/patch_apply.h"

#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"

namespace jorv {

namespace {

// How much of the result is made before the mapped pages already used are handed
// back to the page cache: they stay readable, but no longer count for this process.
constexpr std::size_t kReleaseStep = std::size_t{32} << 20;
// Patch bytes handed to the decoder at once. A block makes at most 128 KiB, and
// one of matches only takes a few bytes of the patch.
constexpr std::size_t kSlice = 512;

struct TDCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

class TMapping {
 public:
  TMapping(int fd, std::size_t size, bool writable) : size_(size) {
    if (size == 0) return;
    void* address = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      throw EInOutError(std::string("Unable to map a file for patching: ") + std::strerror(errno));
    }
    address_ = static_cast<char*>(address);
  }
  ~TMapping() {
    if (address_) ::munmap(address_, size_);
  }
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;

  char* Data() const { return address_; }
  std::size_t Size() const { return size_; }
  // Drops the pages of the first bytes from this process (page cache keeps them).
  void Release(std::size_t bytes) const {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes = std::min(bytes, size_) / page * page;
    if (address_ && bytes > 0) ::madvise(address_, bytes, MADV_DONTNEED);
  }

 private:
  char* address_ = nullptr;
  std::size_t size_;
};

void Check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw Error(std::string("The patch cannot be applied (") + what +
                "): " + ZSTD_getErrorName(result));
  }
}

}  // namespace

bool ApplyPatch(int oldFd, int patchFd, int outFd, std::int64_t newSize, TListedDigests& digests,
                const std::function<bool()>& stopped) {
  if (newSize <= 0) return false;
  struct stat old {};
  if (::fstat(oldFd, &old) != 0) {
    throw EInOutError(std::string("Unable to read the earlier version: ") + std::strerror(errno));
  }
  const TMapping earlier(oldFd, static_cast<std::size_t>(old.st_size), false);
  // Reserved first: a mapped write to a full disk would end the process.
  if (const int error = ::posix_fallocate(outFd, 0, newSize); error != 0) {
    throw EInOutError(std::string("Unable to write the patched file: ") + std::strerror(error));
  }
  const TMapping result(outFd, static_cast<std::size_t>(newSize), true);

  const std::unique_ptr<ZSTD_DCtx, TDCtxFree> context(ZSTD_createDCtx());
  if (!context) throw Error("The patch cannot be applied: out of memory.");
  Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                               PatchWindowLog(old.st_size, newSize)),
        "window");
  Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1), "output");
  Check(ZSTD_DCtx_refPrefix(context.get(), earlier.Data(), earlier.Size()), "earlier version");

  std::vector<char> block(ZSTD_DStreamInSize());
  ZSTD_outBuffer out{result.Data(), result.Size(), 0};
  std::size_t digested = 0;
  std::size_t released = 0;
  bool ended = false;
  for (;;) {
    const ssize_t read = ::read(patchFd, block.data(), block.size());
    if (read < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(std::string("Unable to read the patch: ") + std::strerror(errno));
    }
    if (read == 0) break;
    if (ended) throw Error("The patch cannot be applied: bytes after its end.");
    if (stopped && stopped()) throw Error("Stopped.");
    const std::size_t size = static_cast<std::size_t>(read);
    // Fed in slices: a slice of matches-only blocks still makes at most some
    // megabytes, so the pages in use are handed back at a steady pace.
    for (std::size_t from = 0; from < size && !ended; from += kSlice) {
      ZSTD_inBuffer in{block.data() + from, std::min(kSlice, size - from), 0};
      while (in.pos < in.size && !ended) {
        const std::size_t rest = ZSTD_decompressStream(context.get(), &out, &in);
        Check(rest, "data");
        ended = rest == 0;
        if (!ended && out.pos == out.size && in.pos < in.size) {
          // The result is full and the frame goes on: it is longer than listed.
          throw Error("The patch cannot be applied: its result is longer than the listed size.");
        }
      }
      if (ended && (in.pos < in.size || from + in.size < size)) {
        throw Error("The patch cannot be applied: bytes after its end.");
      }
      digests.Update(result.Data() + digested, out.pos - digested);
      digested = out.pos;
      if (digested - released >= kReleaseStep) {
        released = digested;
        result.Release(released);
        earlier.Release(earlier.Size());
      }
    }
  }
  return ended && out.pos == out.size && digests.FinishMatches();
}

}  // namespace jorv
