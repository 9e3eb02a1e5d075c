#pragma once

#include <functional>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "common/logger.h"
#include "common/threads.h"

namespace jorv {

// Queues call for the main thread; dropped when target is gone by the time it would run.
using TMainThreadPost = std::function<void(const TQueueTarget& target, std::function<void()> call)>;

// What every worker is built on: its own thread, the target of its queued calls and
// its typed report to the main thread. A worker holds it as its last member, so it
// goes first: the thread is stopped and waited for before anything the thread uses
// is destroyed, and nothing queued is delivered afterwards.
template <typename... TReport>
class TWorker {
 public:
  using TExecute = std::function<void()>;
  // Main thread: hands a report to the worker's event.
  using TDeliver = std::function<void(TReport...)>;

  // execute is the thread's body; what it lets escape is logged as
  // "FATAL: <kind> - <message>", then failed is reported.
  TWorker(TExecute execute, TDeliver deliver, TReport... failed)
      : deliver_(std::move(deliver)),
        failed_(std::move(failed)...),
        thread_(std::move(execute), [this](const std::exception_ptr& error) { Failed(error); }) {}
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  // Before Start: the session log the FATAL line goes to and the way reports go back
  // to the main thread; MainLogger and the process's main-thread queue otherwise.
  void Through(TLog* log, TMainThreadPost post) {
    log_ = log;
    post_ = std::move(post);
  }
  void Start() { thread_.Start(); }
  TUniversalThread& Thread() { return thread_; }
  const TUniversalThread& Thread() const { return thread_; }

  // Any thread: queues the report for the main thread, which checks that it is the
  // main thread and delivers it, unless the worker is gone by then.
  void Report(TReport... report) {
    Post([this, report...] {
      AssertRunningInMainThread();
      deliver_(report...);
    });
  }
  // Any thread: queues call for the main thread under the same liveness as reports.
  void Post(std::function<void()> call) {
    if (post_) {
      post_(target_, std::move(call));
    } else {
      QueueCall(target_, std::move(call));
    }
  }

 private:
  // Each step on its own: a line that cannot be logged must not keep the report back.
  void Failed(const std::exception_ptr& error) noexcept {
    try {
      (log_ ? *log_ : MainLogger()).Add(FatalLine(error));
    } catch (...) {
    }
    try {
      std::apply([this](const TReport&... r) { Report(r...); }, failed_);
    } catch (...) {
    }
  }

  TDeliver deliver_;
  std::tuple<TReport...> failed_;
  TQueueTarget target_;
  TLog* log_ = nullptr;
  TMainThreadPost post_;
  TUniversalThread thread_;  // last: stopped before the rest is destroyed
};

}  // namespace jorv
