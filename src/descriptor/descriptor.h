#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/threads.h"
#include "descriptor/settings.h"

namespace jorv {

enum TDescriptorLoadedState { dlsLoaded = 0, dlsFailed = 1 };

// A descriptor document is held in memory whole, wherever it comes from: a bigger
// one (an answer, a local file, a package's entry) is refused.
constexpr std::size_t kMaxDescriptorSize = 64 * 1024 * 1024;

// The worker that turns a location (launcher URL, http(s) URL or local descriptor
// file) into a verified launch descriptor and reports one TDescriptorLoadedState.
// Its settings are final once dlsLoaded has been delivered.
class TDescriptor : public TDescriptorSettings {
 public:
  using TLoadedEvent = std::function<void(TDescriptor& sender, TDescriptorLoadedState state)>;

  TDescriptor();
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TDescriptor();
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  // Starts the retrieval of Location on the worker thread. Once per descriptor.
  void Start();

  std::string Location;
  TLoadedEvent OnLoaded;
  // Time-outs of the descriptor's transfers; set before Start.
  int ConnectTimeoutMs = 10000;
  int IoTimeoutMs = 180000;

  TUniversalThread& Thread() { return thread_; }

 private:
  void Execute();
  // Logs line, then reports dlsFailed.
  void Fail(const std::string& line);
  // Queues the event for the main thread.
  void Report(TDescriptorLoadedState state);
  void FireLoadedEventSynchronized(std::int64_t data);

  TQueueTarget target_;
  TUniversalThread thread_;  // last: stopped before the rest is destroyed
};

}  // namespace jorv
