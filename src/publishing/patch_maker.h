#pragma once

#include <string>
#include <string_view>

namespace jorv {

// How a patch is made. WindowLog 0 takes PatchWindowLog of the two sizes, the
// largest window the launcher accepts.
struct TPatchSettings {
  int Level = 19;  // zstd's compression level
  int WindowLog = 0;
  // Written as a stream whose frame names no content size: zstd then keeps the
  // window asked for instead of fitting it to the size.
  bool Streamed = false;
};

// A zstd frame that makes later from earlier: earlier is the referenced prefix and
// long-distance matching finds what moved. The frame carries its checksum. Throws
// Error when zstd refuses the settings.
std::string MakePatch(std::string_view earlier, std::string_view later,
                      const TPatchSettings& settings = {});

}  // namespace jorv
