#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/worker.h"
#include "product/failure.h"

namespace jorv {

enum TPackageLoadedState { plsLoaded = 0, plsFailed = 1 };

// The worker that opens a local package file at the start of a run, extracts its
// launch descriptor into the run's temporary folder and hands back the extracted
// descriptor's path with plsLoaded.
class TPackage {
 public:
  using TLoadedEvent = std::function<void(TPackage& sender, TPackageLoadedState state,
                                          const std::string& descriptorPath)>;

  TPackage();
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  // Starts the intake of the package at Location on the worker thread. Once.
  void Start();

  // The package file; set before Start.
  std::string Location;
  // Main thread: the outcome; the path is empty with plsFailed.
  TLoadedEvent OnLoaded;

  TUniversalThread& Thread() { return worker_.Thread(); }
  // Why the package was refused; written before the plsFailed report, read by its
  // receiver.
  const TFailure& Failure() const { return failure_; }

 private:
  void Execute();
  void FireLoadedEventSynchronized(TPackageLoadedState state, const std::string& descriptorPath);

  TFailure failure_;
  TWorker<TPackageLoadedState, std::string> worker_;  // last
};

}  // namespace jorv
