#pragma once

#include <cstddef>
#include <string>

namespace jorv::test {

// size bytes that do not compress, the same for the same seed: test files whose
// changes a patch or a digest must see.
std::string RandomBytes(std::size_t size, unsigned seed);

// Writes bytes to path, making its folders first.
void WriteFileMakingFolders(const std::string& path, const std::string& bytes);

}  // namespace jorv::test
