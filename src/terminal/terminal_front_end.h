#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/progress_meter.h"
#include "app/run.h"
#include "app/run_inputs.h"
#include "app/terminal_progress.h"
#include "common/threads.h"

namespace jorv {

// The launcher without a window. Standard output, where the session log goes, is the
// whole interface; when standard error is a terminal, one line there shows the
// progress, or the wait for a server, counting down. The main thread runs the run's
// queue, sleeping until a worker posts (no polling). A failed run ends the process
// at once with status 1; a stop signal (Stop) acts as the Cancel button. Main thread
// only, one per process.
class TTerminalFrontEnd : public TRunView {
 public:
  // The status of a run that was cancelled before it was done.
  static constexpr int kCancelledStatus = 130;
  // A launcher given nothing to load says so after this long, as the window does.
  static constexpr std::chrono::milliseconds kNothingToLoadDelay{5000};

  // services go to the run.
  TTerminalFrontEnd(TRunInputs inputs, TRunServices services);
  ~TTerminalFrontEnd() override;
  TTerminalFrontEnd(const TTerminalFrontEnd&) = delete;
  TTerminalFrontEnd& operator=(const TTerminalFrontEnd&) = delete;

  // Runs the inputs' location (hasLocation), or says "ERROR: Nothing to Load." after
  // kNothingToLoadDelay, until the process should end; returns its exit status: 0
  // after "Done." or with nothing to load, 1 after a failure, kCancelledStatus after
  // a stop during the run.
  int Run(bool hasLocation);

  // Any thread, also a signal's watcher: the user's cancel, served by the main thread.
  void Stop();

  // TRunView: the phase and the progress or the wait on the progress line; the
  // session log, on standard output as it grows, says the rest. A failure ends the
  // process at once with status 1, "Done." with 0: nobody needs to see a finished window.
  void Render(const TRunEvent& event) override;

 private:
  void ShowPhase(TRunPhase phase);
  void ShowProgress(const TProgressMoved& progress);
  void ShowWaiting(const TServerWait& wait);
  void ShowFailure();
  void End(int status);
  void Cancel();
  void ShowProgressText();
  // How long the main thread may sleep before the next thing it has to do by itself.
  std::chrono::milliseconds Sleep(std::chrono::steady_clock::time_point nothingToLoadAt) const;

  TRunInputs inputs_;
  const TRunServices services_;
  std::optional<int> status_;  // set once the process should end
  std::unique_ptr<TTerminalProgress> terminalProgress_;
  TProgressMeter progressMeter_;
  std::string phaseCaption_ = "Verifying...";
  TServerWait wait_;
  std::chrono::steady_clock::time_point waitUntil_{};
  std::unique_ptr<TRun> run_;
  TQueueTarget target_;  // Stop's calls are dropped once the front end is gone
};

}  // namespace jorv
