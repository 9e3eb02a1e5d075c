// Driver for bench/download_bench.sh: runs the ten downloaders of one descriptor
// file into a destination, on this thread as the main thread, and prints what
// they did and how long it took.
//   usage: download_bench DESCRIPTOR.xml DESTINATION
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/logger.h"
#include "common/sha1.h"
#include "fetch/downloader.h"
#include "format/document.h"
#include "format/settings.h"

int main(int argc, char** argv) {
  using namespace jorv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench DESCRIPTOR.xml DESTINATION\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // One shared descriptor is held by all ten downloaders; its destination and folder are replaced
  // by the command-line path, made absolute.
  auto descriptor = std::make_shared<TVerifiedDescriptor>();
  TSha1 signedContent;
  ReadDescriptorDocument(text.str(), VariablesAsWritten(), *descriptor, signedContent);
  descriptor->Destination = argv[2];
  descriptor->Folder = TDestination(std::filesystem::absolute(argv[2]).string());
  // A single dispenser sized to the file count is passed to every downloader.
  TFileDispenser files(descriptor->Files.size());

  int fetched = 0, skipped = 0, failed = 0;
  std::vector<std::unique_ptr<TDownloader>> downloaders;
  for (int index = 1; index <= 10; ++index) {
    downloaders.push_back(std::make_unique<TDownloader>(
        descriptor, TFileSource::Server(descriptor->Base), files, index));
    // A bool converts to 0 or 1, so each report adds one to at most one of the three counters.
    downloaders.back()->OnProgress = [&](TDownloader&, TState state, std::int64_t) {
      fetched += state == dsFetched;
      skipped += state == dsSkipped;
      failed += state == dsFailed;
    };
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& downloader : downloaders) downloader->Start();
  const auto allEnded = [&] {
    for (auto& downloader : downloaders) {
      if (!downloader->Thread().Finished()) return false;
    }
    return true;
  };
  // The main-thread queue is drained while any downloader thread runs, waiting up to 10 ms between
  // passes; the last drain catches work queued after the final check.
  while (!allEnded()) {
    DrainMainThreadQueue();
    WaitForMainThreadWork(std::chrono::milliseconds(10));
  }
  DrainMainThreadQueue();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%d fetched=%d skipped=%d failed=%d seconds=%.3f\n",
              descriptor->GetFilesCount(), fetched, skipped, failed, seconds);
  // Exits 1 if any file failed.
  return failed == 0 ? 0 : 1;
}
