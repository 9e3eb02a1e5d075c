#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace jorv {

// Raises Error "Not the Main Thread: " + the class name of the calling thread's
// object ("TUniversalThread" on a worker) unless called on the main thread.
void AssertRunningInMainThread();
bool IsMainThread();

// Records the calling thread as the main thread. Static initialisation already
// records the thread that starts the program; call this only to move the role.
void SetMainThread();

// Held by every object that receives queued calls: a call posted for a target
// that has been destroyed by the time the main thread runs it is dropped.
class TQueueTarget {
 public:
  TQueueTarget() = default;
  TQueueTarget(const TQueueTarget&) = delete;
  TQueueTarget& operator=(const TQueueTarget&) = delete;
  std::weak_ptr<const void> Liveness() const { return alive_; }

 private:
  std::shared_ptr<const void> alive_ = std::make_shared<char>();
};

// Posts call to the process-wide first-in, first-out queue of the main thread;
// returns at once, from any thread.
void QueueCall(const TQueueTarget& target, std::function<void()> call);

// From a worker thread: runs request on the main thread and waits until it has
// run; an exception it raises there is raised again here. On the main thread it
// simply runs the request.
void Synchronize(std::function<void()> request);

// Main thread: runs the queued calls waiting at this moment, oldest first. An
// exception leaving a call ends the pass and propagates; the calls behind it
// stay queued for the next pass.
void ProcessQueuedCalls();

// Main thread: runs every synchronous request waiting at this moment.
void RunPendingSynchronousRequests();

// Main thread: ProcessQueuedCalls, then RunPendingSynchronousRequests.
void DrainMainThreadQueue();

// Blocks until a call or request is posted, a worker thread ends, or the timeout
// passes. Returns at once when work is already waiting.
void WaitForMainThreadWork(std::chrono::milliseconds timeout);

// Whether the calling thread is a TUniversalThread asked to terminate: for loops
// that no worker object reaches (reading a file block by block), so that a stop
// ends them within a block. False on any other thread.
bool CurrentThreadTerminated();

// Called (on the posting thread) after each post, so an event loop can wake up.
void SetMainThreadWakeUp(std::function<void()> wakeUp);

// A worker's thread: created suspended, started at most once, runs its
// procedure once. Requesting termination only sets a flag the procedure polls.
// Whatever the procedure lets escape goes to the failure procedure, so a run
// never waits for a worker that died.
class TUniversalThread {
 public:
  using TExecuteProcedure = std::function<void()>;
  // Reports the worker's failed state with what escaped; runs on the worker's thread.
  using TFailureProcedure = std::function<void(const std::exception_ptr& error)>;

  explicit TUniversalThread(TExecuteProcedure executeProc, TFailureProcedure reportFailure = {});
  // Requests termination and waits for the procedure to end; on the main thread
  // it serves synchronous requests meanwhile. A never-started thread never runs.
  ~TUniversalThread();
  TUniversalThread(const TUniversalThread&) = delete;
  TUniversalThread& operator=(const TUniversalThread&) = delete;

  // Starts the thread; does nothing if it was started before or if termination
  // was requested first.
  void Start();
  void Terminate();
  bool GetTerminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits for the procedure to end (serving synchronous requests on the main thread).
  void WaitFor();

 private:
  void Body();
  void Failed(const std::exception_ptr& error) noexcept;

  TExecuteProcedure executeProc_;
  TFailureProcedure reportFailure_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace jorv
