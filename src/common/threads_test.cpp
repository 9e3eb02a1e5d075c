/*
 * Tests the cross-thread plumbing the workers rest on: calls queued for a target from any thread,
 * delivered in posting order on the thread that drains the queue, and dropped once their target is
 * destroyed. They also cover Synchronize, which runs a call on the main thread while the worker
 * waits and rethrows its exception on the worker, and TUniversalThread's start, termination and
 * failure reporting. Worker mirrors a real worker: its thread is declared last, so destruction
 * stops the thread before the target and body go. Each test depends on the main thread draining,
 * through test::DrainUntil or ProcessQueuedCalls, for anything queued to arrive.
 */
#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "support/drain.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// A worker shaped like the system's: owns its thread, reports through queued calls.
class Worker {
 public:
  // body_ and target_ are declared before thread_, so both exist when thread_ is built. The body
  // runs only once Start is called.
  explicit Worker(std::function<void(Worker&)> body)
      : body_(std::move(body)), thread_([this] { body_(*this); }) {}
  // Calls are queued against target_, so any still pending when this Worker is destroyed are
  // dropped rather than delivered.
  void Post(std::function<void()> call) { QueueCall(target_, std::move(call)); }
  TUniversalThread& Thread() { return thread_; }

 private:
  std::function<void(Worker&)> body_;
  TQueueTarget target_;
  TUniversalThread thread_;  // last: stopped before the rest goes
};

// Posting 100 calls from the worker thread checks that each arrives once and in FIFO order.
TEST(QueuedCalls, ArriveInPostingOrder) {
  std::vector<int> arrived;
  Worker worker([&](Worker& self) {
    for (int i = 0; i < 100; ++i) self.Post([&arrived, i] { arrived.push_back(i); });
  });
  worker.Thread().Start();
  // ASSERT rather than EXPECT, so arrived is never indexed when fewer than 100 calls have come in.
  ASSERT_TRUE(test::DrainUntil([&] { return arrived.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(arrived[i], i);
}

TEST(QueuedCalls, ARaisingCallDoesNotKeepTheNextFromBeingDelivered) {
  bool second = false;
  TQueueTarget target;
  // Both calls are queued on the test's own thread before any pass, so one pass would see both.
  QueueCall(target, [] { throw std::runtime_error("handler failed"); });
  QueueCall(target, [&] { second = true; });
  // The exception escapes ProcessQueuedCalls itself, and the call queued after it stays queued for
  // the next pass.
  EXPECT_THROW(ProcessQueuedCalls(), std::runtime_error);
  EXPECT_FALSE(second) << "the pass ends at the exception";
  ProcessQueuedCalls();
  EXPECT_TRUE(second);
}

TEST(QueuedCalls, ACallForADestroyedTargetIsDropped) {
  bool delivered = false;
  auto target = std::make_unique<TQueueTarget>();
  // join makes sure the call is queued before the target is reset, so only the target's
  // destruction can stop delivery.
  std::thread([&] { QueueCall(*target, [&] { delivered = true; }); }).join();
  target.reset();
  test::DrainFor(20ms);
  EXPECT_FALSE(delivered);
}

TEST(SynchronousRequest, RunsOnTheMainThreadAndRaisesBackOnTheWorker) {
  std::atomic<bool> ranOnMain{false};
  std::string raised;
  Worker worker([&](Worker&) {
    // Synchronize blocks the worker until the main thread, draining in DrainUntil below, has run
    // the call.
    Synchronize([&] { ranOnMain = IsMainThread(); });
    try {
      Synchronize([] { throw Error("refused"); });
    } catch (const Error& e) {
      raised = e.what();
    }
  });
  worker.Thread().Start();
  // The worker ends only after both requests are served, so waiting for Finished is enough for
  // both checks.
  ASSERT_TRUE(test::DrainUntil([&] { return worker.Thread().Finished(); }));
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(raised, "refused");
}

TEST(TUniversalThread, DestroyingAWorkerBlockedInASynchronousRequestCompletes) {
  std::atomic<bool> waiting{false};
  std::atomic<int> served{0};
  auto worker = std::make_unique<Worker>([&](Worker& self) {
    // The loop keeps a request pending until termination is seen, so the worker is almost always
    // blocked in Synchronize when reset comes.
    waiting = true;
    while (!self.Thread().GetTerminated()) Synchronize([&] { ++served; });
  });
  worker->Thread().Start();
  while (!waiting) std::this_thread::sleep_for(1ms);
  // Nothing on this thread drains the queue here, so the test finishing at all shows destruction
  // serves the pending request instead of deadlocking.
  worker.reset();  // serves the pending request while it waits
  EXPECT_GE(served.load(), 1);
}

TEST(TUniversalThread, ANeverStartedThreadNeverRunsItsProcedure) {
  std::atomic<bool> ran{false};
  {
    // Destroyed without Start: the procedure must not run, and destruction must not hang.
    TUniversalThread thread([&] { ran = true; });
  }
  TUniversalThread stopped([&] { ran = true; });
  stopped.Terminate();
  stopped.Start();  // termination was requested first: the body ends at once
  stopped.WaitFor();
  EXPECT_TRUE(stopped.Finished());
  EXPECT_FALSE(ran);
}

TEST(TUniversalThread, StartsOnceAndReportsTermination) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  TUniversalThread thread([&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(thread.GetTerminated());
  thread.Start();
  // A second Start is a no-op; runs stays 1.
  thread.Start();
  // Terminate only sets the flag, which GetTerminated reports at once. The body ignores it, so
  // release is what lets WaitFor return.
  thread.Terminate();
  EXPECT_TRUE(thread.GetTerminated());
  release = true;
  thread.WaitFor();
  EXPECT_EQ(runs.load(), 1);
}

TEST(TUniversalThread, AssertRunningInMainThreadNamesTheWorkerClass) {
  std::string message;
  TUniversalThread thread([&] {
    try {
      AssertRunningInMainThread();
    } catch (const Error& e) {
      message = e.what();
    }
  });
  thread.Start();
  thread.WaitFor();
  // The message is "Not the Main Thread: " followed by the class name of the thread it ran on.
  EXPECT_EQ(message, "Not the Main Thread: TUniversalThread");
}

// Whatever a step throws reaches the failure procedure once, on the worker's thread,
// as it was thrown; nobody waits for ever.
TEST(TUniversalThread, AnEscapingExceptionReachesTheFailureProcedure) {
  // Errors of our own are named by their class, other standard exceptions as "Exception", and a
  // thrown non-exception gets a fixed text.
  const struct {
    const char* what;
    std::function<void()> step;
    std::string line;
  } cases[] = {
      {"an error of ours", [] { throw EZipError("entry unreadable"); },
       "FATAL: EZipError - entry unreadable"},
      {"a standard exception", [] { throw std::out_of_range("index 7"); },
       "FATAL: Exception - index 7"},
      {"no exception class at all", [] { throw 42; },
       "FATAL: Exception - an exception of unknown type"},
  };
  for (const auto& c : cases) {
    // target is declared before thread, so each iteration destroys the thread first and no queued
    // increment can outlive its target.
    TQueueTarget target;
    int failures = 0;
    std::string line;
    bool onWorker = false;
    TUniversalThread thread([&] { c.step(); },
                            [&](const std::exception_ptr& error) {
                              // Recorded inside the failure procedure, so onWorker shows where
                              // that procedure ran.
                              onWorker = !IsMainThread();
                              line = FatalLine(error);
                              // failures is changed only by a queued call, so it reaches 1 only
                              // when the main thread drains.
                              QueueCall(target, [&] { ++failures; });
                            });
    thread.Start();
    // The 5 s cap turns a hang into a failure instead of a blocked test.
    EXPECT_TRUE(test::DrainUntil([&] { return failures == 1 && thread.Finished(); }, 5s)) << c.what;
    EXPECT_EQ(line, c.line) << c.what;
    EXPECT_TRUE(onWorker) << c.what;
  }
}

TEST(TUniversalThread, AProcedureThatEndsNormallyReportsNoFailure) {
  int failures = 0;
  // The failure procedure is called only for an escaping exception; a normal return must leave
  // failures at 0.
  TUniversalThread thread([] {}, [&](const std::exception_ptr&) { ++failures; });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace jorv
