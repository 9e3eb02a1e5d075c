// Applies arbitrary patches to arbitrary earlier versions as the launcher does,
// and holds the result against zstd's own one-shot decoder. Input: two bytes (little
// endian) for the earlier version's length n, three for the listed size, then n bytes
// of earlier version, then the patch. A patch never crashes the applier; a result
// that matches its digest is the decoder's; and a patch that is exactly one frame
// which the decoder turns into the listed size is applied.

#define ZSTD_STATIC_LINKING_ONLY  // the window bound, as the applier sets it
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "common/sha1.h"
#include "format/patch_window.h"
#include "install/file_digests.h"
#include "install/patch_apply.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

jorv::TOwnedFd FileHolding(std::string_view bytes) {
  jorv::TOwnedFd file(::memfd_create("fuzz", MFD_CLOEXEC));
  Require(file.Get() >= 0);
  Require(::write(file.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  Require(::lseek(file.Get(), 0, SEEK_SET) == 0);
  return file;
}

std::string Contents(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;; at += sizeof buffer) {
    const ssize_t read = ::pread(fd, buffer, sizeof buffer, at);
    Require(read >= 0);
    if (read == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(read));
  }
}

// What zstd itself makes of the patch as one frame against earlier, when that is
// exactly listedSize bytes and the frame is the whole patch.
bool Reference(std::string_view earlier, std::string_view patch, std::size_t listedSize,
               std::string& result) {
  if (ZSTD_findFrameCompressedSize(patch.data(), patch.size()) != patch.size()) return false;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax,
                         jorv::PatchWindowLog(earlier.size(), listedSize));
  ZSTD_DCtx_refPrefix(context, earlier.data(), earlier.size());
  result.assign(listedSize + 1, '\0');
  ZSTD_outBuffer out{result.data(), result.size(), 0};
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  const std::size_t rest = ZSTD_decompressStream(context, &out, &in);
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(rest) || rest != 0 || in.pos != in.size || out.pos != listedSize) return false;
  result.resize(out.pos);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t earlierSize = data[0] | std::size_t{data[1]} << 8;
  const std::size_t listedSize =
      data[2] | std::size_t{data[3]} << 8 | static_cast<std::size_t>(data[4] & 0x0f) << 16;
  if (size < 5 + earlierSize) return 0;
  const std::string_view earlier(reinterpret_cast<const char*>(data) + 5, earlierSize);
  const std::string_view patch(reinterpret_cast<const char*>(data) + 5 + earlierSize,
                               size - 5 - earlierSize);

  std::string expected;
  const bool decodes = listedSize > 0 && Reference(earlier, patch, listedSize, expected);
  const jorv::TFileEntry entry("fuzzed", static_cast<std::int64_t>(listedSize), {}, {}, {},
                               jorv::Sha256Hex(decodes ? expected : std::string_view("none")));
  jorv::TListedDigests digests(entry);
  const jorv::TOwnedFd earlierFile = FileHolding(earlier);
  const jorv::TOwnedFd patchFile = FileHolding(patch);
  const jorv::TOwnedFd resultFile(::memfd_create("result", MFD_CLOEXEC));
  bool matches = false;
  try {
    matches = jorv::ApplyPatch(earlierFile.Get(), patchFile.Get(), resultFile.Get(),
                               static_cast<std::int64_t>(listedSize), digests);
  } catch (const jorv::Error&) {
  }
  if (matches) Require(decodes && Contents(resultFile.Get()) == expected);
  if (decodes) Require(matches);
  return 0;
}
