// Runs UnzipAllLazily once on an archive and a folder, for bench/unzip_bench.sh,
// which times it from outside like the unzip it is compared with.
// Usage: unzip_lazily_bench ARCHIVE FOLDER true|false
// Exits 0 only when the call returned the expected result.
#include <cstdio>
#include <exception>
#include <string>

#include "install/unzip_lazily.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ARCHIVE FOLDER true|false\n", argv[0]);
    return 2;
  }
  const bool expected = std::string(argv[3]) == "true";
  try {
    const bool extracted = jorv::UnzipAllLazily(argv[1], argv[2]);
    if (extracted != expected) {
      std::fprintf(stderr, "UnzipAllLazily returned %s, expected %s\n",
                   extracted ? "true" : "false", argv[3]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
