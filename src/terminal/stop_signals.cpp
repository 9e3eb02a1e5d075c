/*
 * Turns SIGINT and SIGTERM into plain calls on a thread of their own. BlockStopSignals blocks both
 * signals, and the watch thread takes them with sigwait and calls onStop for each one. The
 * destructor sets ending_ before it sends SIGTERM to that thread, so that last signal makes the
 * thread return instead of calling onStop.
 */
#include "terminal/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace jorv {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

TStopSignalWatch::TStopSignalWatch(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  thread_ = std::thread([this] {
    const sigset_t signals = StopSignals();
    for (;;) {
      int signal = 0;
      // A failed wait takes no signal, so the loop waits again.
      if (::sigwait(&signals, &signal) != 0) continue;
      if (ending_) return;
      onStop_();
    }
  });
}

TStopSignalWatch::~TStopSignalWatch() {
  ending_ = true;
  // The waiting thread takes this one itself and ends.
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace jorv
