#pragma once

#include <string>
#include <string_view>

namespace jorv::publish {

// Writes text to path through a temporary file in the same folder that is then renamed
// over it, so nobody sees half a file. An existing file keeps its permission bits; a new
// one gets the usual ones (0666 less the umask). Throws EInOutError naming the file.
void WriteFileAtomically(const std::string& path, std::string_view text);

// Throws Error "the folder \"F\" for WHAT is missing" (or "is not a folder") unless the
// folder that path goes into exists; the current folder when path names none.
void RequireFolderOf(const std::string& path, std::string_view what);

}  // namespace jorv::publish
