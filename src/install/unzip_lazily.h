#pragma once

#include <string>

namespace jorv {

// Unpacks into outputDir the entries of the archive that are missing there or
// differ from it (size first, then CRC-32), all in one pass; directories, names
// under "META-INF/" and names beginning with "com/jorv/utils/jarpack" (ASCII case
// ignored) are never written. True when something was extracted, false when
// everything was up to date. Nothing is written through a link below outputDir:
// a link where an entry belongs is replaced. Temporaries go to kStagingFolder.
// Throws the ZIP reader's errors (missing or corrupt archive, refused entry) and
// the file system's.
bool UnzipAllLazily(const std::string& archivePath, const std::string& outputDir);

}  // namespace jorv
