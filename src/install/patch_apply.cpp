#include "install/patch_apply.h"

#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "install/patch_pages.h"

namespace jorv {

namespace {

// What the earlier version and the result may hold in memory at once, however
// large they are and however a patch jumps about them.
constexpr std::size_t kPatchMemory = std::size_t{64} << 20;
// Patch bytes handed to the decoder at once. A block makes at most 128 KiB, and
// one of matches only takes a few bytes of the patch.
constexpr std::size_t kSlice = 512;

struct TDCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

void Check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw Error(std::string("The patch cannot be applied (") + what +
                "): " + ZSTD_getErrorName(result));
  }
}

bool SameFile(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino &&
         left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
         left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
         left.st_ctim.tv_sec == right.st_ctim.tv_sec &&
         left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
}

}  // namespace

bool ApplyPatch(int oldFd, int patchFd, int outFd, std::int64_t newSize, TListedDigests& digests,
                const std::function<bool()>& stopped) {
  if (newSize <= 0) return false;
  struct stat old {};
  if (::fstat(oldFd, &old) != 0) {
    throw EInOutError(std::string("Unable to read the earlier version: ") + std::strerror(errno));
  }
  // Reserved first, so that a full disk shows before any work.
  if (const int error = ::posix_fallocate(outFd, 0, newSize); error != 0) {
    throw EInOutError(std::string("Unable to write the patched file: ") + std::strerror(error),
                      error);
  }
  TPatchPages pages(oldFd, static_cast<std::size_t>(old.st_size), outFd,
                    static_cast<std::size_t>(newSize), kPatchMemory);

  const std::unique_ptr<ZSTD_DCtx, TDCtxFree> context(ZSTD_createDCtx());
  if (!context) throw Error("The patch cannot be applied: out of memory.");
  Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                               PatchWindowLog(old.st_size, newSize)),
        "window");
  // The result is the decoder's window: it allocates none of its own.
  Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1), "output");
  Check(ZSTD_DCtx_refPrefix(context.get(), pages.Earlier(), static_cast<std::size_t>(old.st_size)),
        "earlier version");

  std::vector<char> block(ZSTD_DStreamInSize());
  ZSTD_outBuffer out{pages.Result(), static_cast<std::size_t>(newSize), 0};
  std::size_t digested = 0;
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
    // Fed in slices, so that the result is digested while its pages are still in.
    for (std::size_t from = 0; from < size && !ended; from += kSlice) {
      ZSTD_inBuffer in{block.data() + from, std::min(kSlice, size - from), 0};
      while (in.pos < in.size && !ended) {
        const std::size_t rest = ZSTD_decompressStream(context.get(), &out, &in);
        // Zeros where the earlier version was cut short make no sense to the decoder.
        if (ZSTD_isError(rest)) pages.CheckEarlier();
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
      digests.Update(pages.Result() + digested, out.pos - digested);
      digested = out.pos;
    }
  }
  pages.Finish();
  struct stat after {};
  if (::fstat(oldFd, &after) != 0 || !SameFile(old, after)) {
    throw Error("The earlier version changed while the patch was applied.");
  }
  return ended && out.pos == out.size && digests.FinishMatches();
}

}  // namespace jorv
