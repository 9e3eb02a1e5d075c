// Feeds arbitrary bytes to the runtime store's manifest reader, which anyone who
// can write the store can feed: it refuses them, or reads exactly what the writer
// writes for what it read. Each input goes twice: as it is, and with the check
// line it lacks, so that the fuzzer gets past the check into the listing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/sha1.h"
#include "install/runtime_manifest.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The digest the tree would be named by: the text's second line when it is one.
std::string ArchiveDigestIn(std::string_view text) {
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second != std::string_view::npos)
    return std::string(text.substr(first + 1, second - first - 1));
  return "sha256:" + std::string(64, '0');
}

void Check(std::string_view text) {
  const std::string digest = ArchiveDigestIn(text);
  const auto files = jorv::ParseRuntimeManifest(text, digest);
  if (files) Require(jorv::RuntimeManifestText(digest, *files) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text);
  Check(std::string(text) + "check " + jorv::Sha1Hex(text) + "\n");
  return 0;
}
