/*
 * Builds a zstd patch that turns earlier into later: later is compressed into one frame with
 * earlier referenced as a prefix. Long-distance matching and a frame checksum are on, and the
 * window log comes from the settings or, when that is zero, from PatchWindowLog for the two sizes.
 * A plain patch is made in one ZSTD_compress2 call. A streamed patch is fed in two stream calls,
 * so the frame carries no content size.
 */
#include "publishing/patch_maker.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "common/errors.h"
#include "format/patch_window.h"

namespace jorv {

namespace {

// Converts any zstd error code into Error, using zstd's own name for it.
void Check(std::size_t result) {
  if (ZSTD_isError(result)) throw Error(std::string("zstd: ") + ZSTD_getErrorName(result));
}

}  // namespace

std::string MakePatch(std::string_view earlier, std::string_view later,
                      const TPatchSettings& settings) {
  const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(),
                                                                   ZSTD_freeCCtx);
  if (!context) throw Error("zstd: out of memory");
  const int windowLog = settings.WindowLog != 0
                            ? settings.WindowLog
                            : PatchWindowLog(static_cast<std::int64_t>(earlier.size()),
                                             static_cast<std::int64_t>(later.size()));
  Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, settings.Level));
  Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1));
  Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog));
  Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1));
  // A referenced prefix applies only to the next frame, so it is set after the parameters and just
  // before that frame is compressed. earlier's bytes must stay alive until compression ends.
  Check(ZSTD_CCtx_refPrefix(context.get(), earlier.data(), earlier.size()));
  // The buffer holds zstd's worst case for later's size plus 1024 bytes, and is cut to the written
  // size afterwards.
  std::string patch(ZSTD_compressBound(later.size()) + 1024, '\0');
  if (!settings.Streamed) {
    const std::size_t size =
        ZSTD_compress2(context.get(), patch.data(), patch.size(), later.data(), later.size());
    Check(size);
    patch.resize(size);
    return patch;
  }
  // A first call that does not end the frame keeps zstd from writing the size into it.
  ZSTD_outBuffer out{patch.data(), patch.size(), 0};
  // The first call takes one byte of input, or none when later is empty, so the following calls
  // resume from first.pos.
  ZSTD_inBuffer first{later.data(), std::min<std::size_t>(later.size(), 1), 0};
  Check(ZSTD_compressStream2(context.get(), &out, &first, ZSTD_e_continue));
  ZSTD_inBuffer rest{later.data(), later.size(), first.pos};
  std::size_t remaining = 0;
  // ZSTD_e_end returns the bytes still left to flush, and the frame is complete once that reaches
  // zero.
  do {
    remaining = ZSTD_compressStream2(context.get(), &out, &rest, ZSTD_e_end);
    Check(remaining);
  } while (remaining != 0);
  patch.resize(out.pos);
  return patch;
}

}  // namespace jorv
