// Peak resident memory of applying a hostile patch: one that reads every page of
// a large earlier version (4 bytes from each, in an order that jumps about) while
// making a small result. The patch is made with zstd's own sequence encoder, so it
// is a valid frame that reads exactly what it says. The apply runs as the launcher
// does (ApplyPatch, both digests) in a child process, whose peak resident memory
// is read from its rusage.
//   usage: patch_memory_bench [SIZE_MB] [LIMIT_MIB]   (512 and 128)
// Prints the figures; exits 1 when the peak is above the limit or the result is wrong.
#define ZSTD_STATIC_LINKING_ONLY  // sequences in, a frame out
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "common/sha1.h"
#include "format/patch_window.h"
#include "install/file_digests.h"
#include "install/patch_apply.h"

namespace {

using namespace jorv;

constexpr std::size_t kPage = 4096;

bool WriteWhole(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The child: applies the patch and says whether the result matched.
int Apply(char** argv) {
  const TFileEntry entry("result", std::atoll(argv[5]), {}, {}, {}, argv[6]);
  ::unlink(argv[4]);
  const TOwnedFd earlier(::open(argv[2], O_RDONLY | O_CLOEXEC));
  const TOwnedFd patch(::open(argv[3], O_RDONLY | O_CLOEXEC));
  const TOwnedFd result(::open(argv[4], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (earlier.Get() < 0 || patch.Get() < 0 || result.Get() < 0) return 2;
  TListedDigests digests(entry);
  try {
    return ApplyPatch(earlier.Get(), patch.Get(), result.Get(), entry.Size, digests) ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "apply: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--apply") return Apply(argv);
  const std::size_t sizeMb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const long limitMib = argc > 2 ? std::atol(argv[2]) : 128;
  char pattern[] = "/tmp/jorv-bench.XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (!folder) return 2;
  const std::string earlierPath = std::string(folder) + "/earlier";
  const std::string patchPath = std::string(folder) + "/patch.zst";
  const std::string resultPath = std::string(folder) + "/result";

  // The earlier version, written as it is made; only the bytes the patch takes are kept.
  const std::size_t pages = (sizeMb << 20) / kPage;
  std::vector<std::size_t> order(pages);
  for (std::size_t i = 0; i < pages; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  std::string later;
  std::vector<ZSTD_Sequence> sequences;
  {
    std::mt19937_64 random(2);
    std::string earlier(sizeMb << 20, '\0');
    for (std::size_t i = 0; i + 8 <= earlier.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(&earlier[i], &word, 8);
    }
    if (!WriteWhole(earlierPath, earlier)) return 2;
    for (std::size_t n = 0; n < pages; ++n) {
      const std::size_t from = order[n] * kPage + (order[n] * 7) % (kPage - 4);
      const std::size_t at = later.size();
      later += earlier.substr(from, 4);
      ZSTD_Sequence sequence{};
      sequence.offset = static_cast<unsigned>(earlier.size() - from + at);
      sequence.matchLength = 4;
      sequences.push_back(sequence);
    }
    later += "the end";  // the last literals

    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, PatchWindowLog(earlier.size(), later.size()));
    // Not validated: the validation does not count a prefix, and the decoder checks all.
    ZSTD_CCtx_refPrefix(context, earlier.data(), earlier.size());
    std::string patch(ZSTD_compressBound(later.size()) + sequences.size() * 8, '\0');
    const std::size_t made =
        ZSTD_compressSequences(context, patch.data(), patch.size(), sequences.data(),
                               sequences.size(), later.data(), later.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(made)) {
      std::fprintf(stderr, "making the patch: %s\n", ZSTD_getErrorName(made));
      return 2;
    }
    patch.resize(made);
    if (!WriteWhole(patchPath, patch)) return 2;
    std::printf(
        "earlier version %zu MiB, %zu pages each read once in a shuffled order; "
        "patch %zu bytes; result %zu bytes\n",
        sizeMb, pages, patch.size(), later.size());
  }

  // A fresh process, forked now that this one is small again, so that none of this
  // one's peak counts for it (a vfork would hand it over at the exec).
  const std::string size = std::to_string(later.size());
  const std::string sha256 = Sha256Hex(later);
  const std::string sha1 = Sha1Hex(later);
  std::vector<std::string> arguments = {"/proc/self/exe", "--apply", earlierPath, patchPath,
                                        resultPath,       size,      sha256};
  std::vector<char*> argvChild;
  for (std::string& argument : arguments) argvChild.push_back(argument.data());
  argvChild.push_back(nullptr);
  later.clear();
  later.shrink_to_fit();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::execv("/proc/self/exe", argvChild.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakMib = usage.ru_maxrss / 1024;
  const bool matched = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf(
      "apply: %s in %.2f s (user %.2f s, system %.2f s); peak resident memory %ld MiB "
      "(limit %ld MiB)\n",
      matched               ? "matched"
      : WIFSIGNALED(status) ? "ENDED BY A SIGNAL"
                            : "DID NOT MATCH",
      seconds, usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
      usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, peakMib, limitMib);
  if (std::getenv("JORV_BENCH_KEEP")) {
    std::printf("kept in %s (result %s bytes, SHA-1 %s, SHA-256 %s)\n", folder, size.c_str(),
                sha1.c_str(), sha256.c_str());
  } else {
    for (const std::string& path : {earlierPath, patchPath, resultPath}) ::unlink(path.c_str());
    ::rmdir(folder);
  }
  return matched && peakMib <= limitMib ? 0 : 1;
}
