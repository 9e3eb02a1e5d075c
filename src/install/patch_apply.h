#pragma once

#include <cstdint>
#include <functional>

#include "format/patch_window.h"
#include "install/file_digests.h"

namespace jorv {

// Applies the zstd patch read from patchFd (from its position to its end) to the
// earlier version open as oldFd, writing the result into outFd (an empty file open
// for reading and writing), which is made exactly newSize bytes long; digests is
// fed the result as it is made. Neither file is mapped and neither is read into
// memory whole: the earlier version and the result come in and go out in pieces
// (TPatchPages), so the memory taken stays within a bound whatever the sizes and
// whatever the patch reads, and the result itself is the decoder's window: a
// frame that asks for a window above PatchWindowLog is refused. Returns whether
// the result is whole and matches digests; throws Error for a patch that is not
// one frame made against these bytes, or an earlier version that changed or was
// cut short meanwhile (another process may write it: no signal comes of that),
// and EInOutError for a failed read or write (no room on the disk included).
// stopped, when given, is asked between blocks; a stop throws Error.
bool ApplyPatch(int oldFd, int patchFd, int outFd, std::int64_t newSize, TListedDigests& digests,
                const std::function<bool()>& stopped = {});

}  // namespace jorv
