#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/worker.h"
#include "launch/child_process.h"
#include "launch/launch_plan.h"

namespace jorv {

enum TLauncherState { lsDone = 0, lsFailed = 1 };

// The last stage of a run: writes the launch script into the destination, starts
// the described program as a child process, relays the child's output to the
// session log while it watches the child, and reports one TLauncherState per run.
// The script and the child outlive the launcher.
class TLauncher {
 public:
  using TChangedEvent = std::function<void(TLauncher& sender, TLauncherState state)>;

  TLauncher();
  // Ends the watch and waits for the worker. Never ends the child; an outcome
  // still queued is not delivered.
  ~TLauncher();
  TLauncher(const TLauncher&) = delete;
  TLauncher& operator=(const TLauncher&) = delete;

  // Main thread. Launches once. waitForExit true watches until the child ends or
  // Stop; false watches for about one second. A later call only changes the flag.
  void Start(bool waitForExit);
  // Main thread. Ends the watch without waiting for it; kill also ends a child
  // that still runs (reported as lsFailed). Before Start, nothing is ever launched
  // and nothing reported.
  void Stop(bool kill);

  // What to launch; set before the first Start, read by the worker thread after it.
  TLaunchPlan Plan;
  // Main thread: receives the outcome.
  TChangedEvent OnChanged;

  TUniversalThread& Thread() { return worker_.Thread(); }

 private:
  void Execute();
  std::string ChooseExecutable() const;
  void WriteScript(const std::string& executable) const;
  void Watch(TChildProcess& child, std::chrono::steady_clock::time_point deadline);
  // Throws the error the watch ended in: a child ended on Stop(true), or one that
  // ended on its own with an exit code above 0.
  void Judge(TChildProcess& child);
  void FireChangedEvent(TLauncherState state);
  void FireChangedEventSynchronized(TLauncherState state);

  std::atomic<bool> waitForExit_{false};
  std::atomic<bool> killRequested_{false};
  std::unique_ptr<TChildProcess> process_;  // kept after a failed launch until release
  TWorker<TLauncherState> worker_;          // last
};

}  // namespace jorv
