#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/threads.h"
#include "descriptor/descriptor.h"

namespace jorv {

enum TPackageLoadedState { plsLoaded = 0, plsFailed = 1 };

// The worker that opens a local package file at the start of a run, extracts its
// launch descriptor into the run's temporary folder and points the descriptor
// worker at it. Location also tells the downloaders where a package run's files
// come from, so the window stores every run's location here.
class TPackage {
 public:
  using TLoadedEvent = std::function<void(TPackage& sender, TPackageLoadedState state)>;

  // The descriptor is not owned; its Location is set when the package loads.
  explicit TPackage(TDescriptor& descriptor);
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  // Starts the intake of the package at Location on the worker thread. Once.
  void Start();

  std::string Location;
  TLoadedEvent OnLoaded;

  TUniversalThread& Thread() { return thread_; }

 private:
  void Execute();
  // Queues the event for the main thread.
  void Report(TPackageLoadedState state);
  void FireLoadedEventSynchronized(std::int64_t data);

  TDescriptor& descriptor_;
  TQueueTarget target_;
  TUniversalThread thread_;  // last: stopped before the rest is destroyed
};

}  // namespace jorv
