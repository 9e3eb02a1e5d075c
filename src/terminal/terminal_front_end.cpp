#include "terminal/terminal_front_end.h"

#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/system_log.h"
#include "common/logger.h"
#include "fetch/retry_policy.h"

namespace jorv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With nothing to do by itself, the main thread still looks up this often.
constexpr milliseconds kLongestSleep{60000};
// A wait for a server is counted down once a second.
constexpr milliseconds kCountdownInterval{1000};

// An exception that leaves a queued call ends that pass, not the program: logged as
// the window logs one that leaves an event handler.
bool DrainGuarded() {
  try {
    DrainMainThreadQueue();
    return true;
  } catch (const std::exception& error) {
    MainLogger().Add(std::string("Unhandled Exception: ") + error.what());
  } catch (...) {
    MainLogger().Add("Unhandled Exception: unknown error");
  }
  return false;
}

}  // namespace

TTerminalFrontEnd::TTerminalFrontEnd(TRunInputs inputs, TRunServices services)
    : inputs_(std::move(inputs)), services_(std::move(services)) {
  if (IsTerminal(STDERR_FILENO))
    terminalProgress_ = std::make_unique<TTerminalProgress>(STDERR_FILENO);
}

TTerminalFrontEnd::~TTerminalFrontEnd() {
  // What a successful run leaves in the session log goes to the system log as warnings.
  if (run_ && run_->RunState() == rsDone) jorv::DumpMainLoggerToTheSystemLog(false);
  run_.reset();
  // Calls queued while the run ended still reach their targets; later ones are dropped.
  DrainGuarded();
}

int TTerminalFrontEnd::Run(bool hasLocation) {
  AssertRunningInMainThread();
  const Clock::time_point nothingToLoadAt = Clock::now() + kNothingToLoadDelay;
  if (hasLocation) {
    run_ = std::make_unique<TRun>(*this, inputs_, services_);
    try {
      run_->Load();
    } catch (const std::exception& error) {
      MainLogger().Add(std::string("Unhandled Exception: ") + error.what());
    }
  }
  while (!status_) {
    // Calls behind one that raised stay queued: another pass at once.
    if (!DrainGuarded()) continue;
    if (status_) break;
    if (!run_ && Clock::now() >= nothingToLoadAt) {
      MainLogger().Add("ERROR: Nothing to Load.");
      End(0);
      break;
    }
    if (wait_.Attempt != 0) ShowProgressText();
    WaitForMainThreadWork(Sleep(nothingToLoadAt));
  }
  return *status_;
}

std::chrono::milliseconds TTerminalFrontEnd::Sleep(Clock::time_point nothingToLoadAt) const {
  const Clock::time_point now = Clock::now();
  milliseconds sleep = kLongestSleep;
  if (!run_) sleep = std::min(sleep, std::chrono::ceil<milliseconds>(nothingToLoadAt - now));
  if (wait_.Attempt != 0) {
    // To the next whole second of the countdown.
    const milliseconds left = std::chrono::ceil<milliseconds>(waitUntil_ - now);
    milliseconds toTick = left % kCountdownInterval;
    if (toTick <= milliseconds(0)) toTick = kCountdownInterval;
    sleep = std::min(sleep, toTick);
  }
  return std::max(sleep, milliseconds(1));
}

void TTerminalFrontEnd::Stop() {
  QueueCall(target_, [this] { Cancel(); });
}

void TTerminalFrontEnd::Cancel() {
  if (status_) return;
  if (!run_) return End(0);
  if (run_->CancelByUser()) return End(kCancelledStatus);
  // The run had ended already: its outcome stands.
  End(run_->Failed() ? 1 : 0);
}

void TTerminalFrontEnd::End(int status) {
  if (!status_) status_ = status;
}

void TTerminalFrontEnd::Render(const TRunEvent& event) {
  std::visit(
      [this](const auto& shown) {
        using T = std::decay_t<decltype(shown)>;
        if constexpr (std::is_same_v<T, TPhaseChanged>) {
          ShowPhase(shown.Phase);
        } else if constexpr (std::is_same_v<T, TProgressMoved>) {
          ShowProgress(shown);
        } else if constexpr (std::is_same_v<T, TServerWaiting>) {
          ShowWaiting(shown.Wait);
        } else if constexpr (std::is_same_v<T, TRunFailed>) {
          ShowFailure();
        } else if constexpr (std::is_same_v<T, TRunCancelled>) {
          jorv::DumpMainLoggerToTheSystemLog(true);
        } else if constexpr (std::is_same_v<T, TRunDone>) {
          End(0);
        }
        // The application's name, each file's outcome and an offline start are in the
        // session log already.
      },
      event);
}

void TTerminalFrontEnd::ShowPhase(TRunPhase phase) {
  phaseCaption_ = PhaseCaption(phase);
  ShowProgressText();
}

void TTerminalFrontEnd::ShowProgress(const TProgressMoved& progress) {
  progressMeter_.Update(progress.Position, progress.Total, progress.Received,
                        TProgressMeter::Clock::now());
  ShowProgressText();
}

void TTerminalFrontEnd::ShowWaiting(const TServerWait& wait) {
  wait_ = wait;
  waitUntil_ = Clock::now() + wait.Delay;
  ShowProgressText();
}

void TTerminalFrontEnd::ShowFailure() {
  progressMeter_.Reset();
  jorv::DumpMainLoggerToTheSystemLog(true);
  wait_ = TServerWait{};
  ShowProgressText();
  End(1);
}

void TTerminalFrontEnd::ShowProgressText() {
  if (!terminalProgress_) return;
  const bool waiting = wait_.Attempt != 0;
  if (waiting) {
    const auto left = std::chrono::duration_cast<milliseconds>(waitUntil_ - Clock::now());
    terminalProgress_->Show(WaitingText(std::max(left, milliseconds(0)), wait_.Attempt),
                            TTerminalProgress::Clock::now());
  } else if (progressMeter_.Moving()) {
    terminalProgress_->Show(phaseCaption_ + " " + progressMeter_.Text(),
                            TTerminalProgress::Clock::now());
  } else {
    terminalProgress_->Clear();
  }
}

}  // namespace jorv
