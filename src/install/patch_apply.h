#pragma once

#include <cstdint>
#include <functional>

#include "format/patch_window.h"
#include "install/file_digests.h"

namespace jorv {

// Applies the zstd patch read from patchFd (from its position to its end) to the
// earlier version open as oldFd, writing the result into outFd (an empty file open
// for reading and writing), which is made exactly newSize bytes long; digests is
// fed the result as it is made. Both files are mapped, not read into memory: the
// result itself is the decoder's window, so a patch cannot make it allocate more
// than a block, whatever window its frame asks for (one above PatchWindowLog is
// refused all the same). Returns whether the result is whole and matches digests;
// throws Error for a patch that is not one frame made against these bytes, and
// EInOutError for a failed read, map or write (no room on the disk included).
// stopped, when given, is asked between blocks; a stop throws Error.
bool ApplyPatch(int oldFd, int patchFd, int outFd, std::int64_t newSize, TListedDigests& digests,
                const std::function<bool()>& stopped = {});

}  // namespace jorv
