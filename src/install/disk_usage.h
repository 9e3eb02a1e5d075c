#pragma once

#include <cstdint>
#include <string_view>

#include "common/confined_dir.h"

namespace jorv {

// What a folder takes on the disk, links below it never followed.
struct TDiskUsage {
  std::int64_t Bytes = 0;  // allocated blocks, each file counted once however often linked
  // Of Bytes, what files also linked from elsewhere take: removing the folder frees
  // Bytes less this.
  std::int64_t SharedBytes = 0;
  std::int64_t Files = 0;
};

// The usage of folder (a name inside root, empty for root itself); nothing there is
// zero. Hard links to one file inside it are counted as one.
TDiskUsage DiskUsageOf(const TConfinedDir& root, std::string_view folder = {});

}  // namespace jorv
