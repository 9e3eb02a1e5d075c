// Driver for bench/patch_apply_bench.sh: applies one patch as the launcher does
// (mapped earlier version, result checked against its digests on the way) and
// prints how long it took and the process's peak resident and anonymous memory.
//   usage: patch_apply_bench EARLIER PATCH RESULT SIZE SHA1 SHA256
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/owned_fd.h"
#include "install/file_digests.h"
#include "install/patch_apply.h"

namespace {

// A line of /proc/self/status ("VmHWM:", "RssAnon:"), in KiB.
long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jorv;
  if (argc != 7) {
    std::fprintf(stderr, "usage: patch_apply_bench EARLIER PATCH RESULT SIZE SHA1 SHA256\n");
    return 2;
  }
  const TFileEntry entry("result", std::atoll(argv[4]), argv[5], {}, {}, argv[6]);
  ::unlink(argv[3]);
  const TOwnedFd earlier(::open(argv[1], O_RDONLY | O_CLOEXEC));
  const TOwnedFd patch(::open(argv[2], O_RDONLY | O_CLOEXEC));
  const TOwnedFd result(::open(argv[3], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (earlier.Get() < 0 || patch.Get() < 0 || result.Get() < 0) {
    std::perror("open");
    return 2;
  }
  TListedDigests digests(entry);
  const auto start = std::chrono::steady_clock::now();
  const bool matches = ApplyPatch(earlier.Get(), patch.Get(), result.Get(), entry.Size, digests);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("matches=%d seconds=%.3f peak_rss_kib=%ld rss_anon_kib=%ld\n", matches, seconds,
              StatusKiB("VmHWM:"), StatusKiB("RssAnon:"));
  return matches ? 0 : 1;
}
