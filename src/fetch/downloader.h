#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/threads.h"
#include "descriptor/descriptor.h"

namespace jorv {

class TPackage;

// Progress of one file; ordinal 2 is never sent.
enum TState { dsSkipped = 0, dsFetched = 1, dsFailed = 3 };

// One of the ten workers that bring the descriptor's files into its destination:
// each claims the next unclaimed file on the main thread, keeps it when its SHA-1
// matches, otherwise fetches it (from the server below Base, or from the package
// when the run's location is one), and reports one event per file.
class TDownloader {
 public:
  using TProgressEvent = std::function<void(TDownloader& sender, TState state, std::int64_t value)>;

  TDownloader(TDescriptor& descriptor, TPackage& package, int index);
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  void Start();
  // Any thread: asks the worker to stop after the file in hand; does not wait.
  void Stop();

  TProgressEvent OnProgress;
  int Index() const { return index_; }
  TUniversalThread& Thread() { return thread_; }

  int ConnectTimeoutMs = 10000;
  int IoTimeoutMs = 180000;

 private:
  void Execute();
  void PickFileSynchronized();
  bool IsInPlace(const std::string& digest, const TFileEntry& file, const std::string& path) const;
  void FireProgressEvent(TState state, std::int64_t value);
  void FireProgressEventSynchronized(TState state, std::int64_t value);

  TDescriptor& descriptor_;
  TPackage& package_;
  const int index_;
  TFileEntry* currentFile_ = nullptr;
  TQueueTarget target_;
  TUniversalThread thread_;  // last: stopped before the rest is destroyed
};

}  // namespace jorv
