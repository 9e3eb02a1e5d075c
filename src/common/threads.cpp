/*
 * Lets worker threads hand work to one main thread. A process-wide MainThreadQueue keeps posted
 * calls and blocking synchronous requests under one mutex, and its signal counter wakes the main
 * thread whenever something is posted or a worker ends. TUniversalThread runs a procedure on its
 * own std::thread and reports escaping exceptions through a callback. While the main thread waits
 * for a worker, it keeps serving requests.
 */
#include "common/threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "common/errors.h"

namespace jorv {

namespace {

// Set during static initialisation, so it records the thread that performs that initialisation.
std::thread::id g_mainThread = std::this_thread::get_id();

// Class name of the thread object standing for the calling thread.
thread_local const char* t_threadClassName = "TExternalThread";
// The termination flag of the TUniversalThread running on this thread, if any.
thread_local const std::atomic<bool>* t_terminated = nullptr;

struct QueuedCall {
  std::weak_ptr<const void> liveness;
  std::function<void()> call;
};

struct SynchronousRequest {
  std::function<void()> request;
  std::exception_ptr error;
  bool done = false;
};

// The one crossing between threads: queued calls, synchronous requests and a
// count of ended worker threads, under one lock.
class MainThreadQueue {
 public:
  void Post(QueuedCall call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    Signal();
  }

  void Request(SynchronousRequest& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(&request);
    }
    Signal();
    std::unique_lock lock(mutex_);
    // The request lives on the caller's stack; its pointer in requests_ stays valid because this
    // wait does not return until RunRequests sets done.
    requestDone_.wait(lock, [&] { return request.done; });
  }

  void ProcessCalls() {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      // Only calls already queued run in this pass; calls posted meanwhile, even by a call that
      // posts itself again, wait for the next pass, so the loop always ends.
      waiting = calls_.size();
    }
    for (; waiting > 0; --waiting) {
      QueuedCall next;
      {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) return;
        next = std::move(calls_.front());
        calls_.pop_front();
      }
      // The target was destroyed after posting, so its call is dropped unrun.
      if (next.liveness.expired()) continue;
      next.call();
    }
  }

  void RunRequests() {
    std::deque<SynchronousRequest*> pending;
    {
      std::lock_guard lock(mutex_);
      // Requests run outside the lock so they may post further calls without deadlocking on
      // mutex_.
      pending.swap(requests_);
    }
    if (pending.empty()) return;
    for (SynchronousRequest* request : pending) {
      try {
        request->request();
      } catch (...) {
        request->error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (SynchronousRequest* request : pending) request->done = true;
    }
    // notify_all because several workers may be waiting on requestDone_, each for its own request.
    requestDone_.notify_all();
  }

  // Waits for a new post or thread end, or for pending work: requests always,
  // queued calls unless requestsOnly, or for *finished to become true.
  void WaitForWork(std::chrono::milliseconds timeout, bool requestsOnly,
                   const std::atomic<bool>* finished = nullptr) {
    std::unique_lock lock(mutex_);
    // Comparing against this snapshot catches any Signal or ThreadEnded after it, even one that
    // leaves both queues empty.
    const std::uint64_t seen = signals_;
    workPosted_.wait_for(lock, timeout, [&] {
      return !requests_.empty() || (!requestsOnly && !calls_.empty()) || signals_ != seen ||
             (finished && finished->load());
    });
  }

  void ThreadEnded() {
    {
      std::lock_guard lock(mutex_);
      ++signals_;
    }
    workPosted_.notify_all();
  }

  void SetWakeUp(std::function<void()> wakeUp) {
    std::lock_guard lock(mutex_);
    wakeUp_ = std::move(wakeUp);
  }

 private:
  void Signal() {
    std::function<void()> wakeUp;
    {
      std::lock_guard lock(mutex_);
      ++signals_;
      wakeUp = wakeUp_;
    }
    workPosted_.notify_all();
    // The hook is copied under the lock and run outside it, so it may call back into the queue
    // without deadlocking.
    if (wakeUp) wakeUp();
  }

  std::mutex mutex_;
  std::condition_variable workPosted_;
  std::condition_variable requestDone_;
  std::deque<QueuedCall> calls_;
  std::deque<SynchronousRequest*> requests_;
  std::uint64_t signals_ = 0;
  std::function<void()> wakeUp_;
};

MainThreadQueue& Queue() {
  // A function-local static is built on first use, so its construction does not depend on the
  // order of static initialisation.
  static MainThreadQueue queue;
  return queue;
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == g_mainThread; }

void SetMainThread() { g_mainThread = std::this_thread::get_id(); }

void AssertRunningInMainThread() {
  if (!IsMainThread()) throw Error(std::string("Not the Main Thread: ") + t_threadClassName);
}

void QueueCall(const TQueueTarget& target, std::function<void()> call) {
  Queue().Post({target.Liveness(), std::move(call)});
}

void Synchronize(std::function<void()> request) {
  // The main thread would otherwise wait for itself forever, so it runs the request directly.
  if (IsMainThread()) {
    request();
    return;
  }
  SynchronousRequest pending{std::move(request), nullptr, false};
  Queue().Request(pending);
  if (pending.error) std::rethrow_exception(pending.error);
}

void ProcessQueuedCalls() { Queue().ProcessCalls(); }

void RunPendingSynchronousRequests() { Queue().RunRequests(); }

void DrainMainThreadQueue() {
  ProcessQueuedCalls();
  RunPendingSynchronousRequests();
}

void WaitForMainThreadWork(std::chrono::milliseconds timeout) {
  Queue().WaitForWork(timeout, false);
}

bool CurrentThreadTerminated() { return t_terminated && t_terminated->load(); }

void SetMainThreadWakeUp(std::function<void()> wakeUp) { Queue().SetWakeUp(std::move(wakeUp)); }

TUniversalThread::TUniversalThread(TExecuteProcedure executeProc, TFailureProcedure reportFailure)
    : executeProc_(std::move(executeProc)), reportFailure_(std::move(reportFailure)) {}

TUniversalThread::~TUniversalThread() {
  Terminate();
  WaitFor();
}

void TUniversalThread::Start() {
  if (started_) return;
  started_ = true;
  // Termination was requested before the start: the thread is marked finished without being
  // created, so WaitFor and the destructor return at once.
  if (terminated_.load()) {
    finished_ = true;
    return;
  }
  thread_ = std::thread([this] { Body(); });
}

void TUniversalThread::Terminate() { terminated_ = true; }

void TUniversalThread::WaitFor() {
  if (!thread_.joinable()) return;
  // Joining right away could deadlock while the worker waits in Synchronize for this thread, so
  // pending requests run until finished_ is set; the 100 ms timeout bounds each wait.
  if (IsMainThread()) {
    while (!finished_.load()) {
      Queue().RunRequests();
      Queue().WaitForWork(std::chrono::milliseconds(100), true, &finished_);
    }
  }
  thread_.join();
}

void TUniversalThread::Body() {
  t_threadClassName = "TUniversalThread";
  t_terminated = &terminated_;
  try {
    executeProc_();
  } catch (...) {
    // A worker asked to stop ends silently, whatever its last step threw.
    if (!terminated_.load()) Failed(std::current_exception());
  }
  t_terminated = nullptr;
  // finished_ is set before ThreadEnded bumps the signal count, so a waiting main thread wakes and
  // sees it true.
  finished_ = true;
  Queue().ThreadEnded();
}

void TUniversalThread::Failed(const std::exception_ptr& error) noexcept {
  // Failed is noexcept, so an exception from the reporter is swallowed rather than ending the
  // process through std::terminate.
  try {
    if (reportFailure_) reportFailure_(error);
  } catch (...) {
  }
}

}  // namespace jorv
