#pragma once

#include <string>
#include <string_view>

namespace jorv::publish {

// Writes text to path through a temporary file in the same folder that is then renamed
// over it, so nobody sees half a file. An existing file keeps its permission bits; a new
// one gets the usual ones (0666 less the umask). Throws EInOutError naming the file.
void WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace jorv::publish
