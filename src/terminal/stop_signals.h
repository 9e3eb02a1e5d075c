#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace jorv {

// SIGINT and SIGTERM as a request to stop in order (Ctrl-C in a terminal): a thread
// of its own waits for them and calls onStop for each. The process must have blocked
// both in every thread before any was created (BlockStopSignals), so that only this
// one takes them.
class TStopSignalWatch {
 public:
  explicit TStopSignalWatch(std::function<void()> onStop);
  // Ends the waiting thread; the signals stay blocked.
  ~TStopSignalWatch();
  TStopSignalWatch(const TStopSignalWatch&) = delete;
  TStopSignalWatch& operator=(const TStopSignalWatch&) = delete;

 private:
  std::function<void()> onStop_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it creates later.
void BlockStopSignals();

}  // namespace jorv
