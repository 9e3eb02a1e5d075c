/*
 * Tests TWorker through TTestWorker, whose reports are an int state and a text and whose failed
 * state is -1, "failed". Each report is recorded with whether it arrived on the main thread. They
 * check that reports arrive in order on the main thread, that an escaping exception leads to one
 * FATAL log line and then the failed state, and that nothing queued is delivered once the worker
 * is destroyed.
 */
#include "common/worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "support/drain.h"

namespace jorv {
namespace {

struct TDelivered {
  bool OnMainThread;
  int State;
  std::string Text;
};

// A worker whose body runs body and whose reports land in delivered.
class TTestWorker {
 public:
  // body_ is declared before worker_, so it exists when worker_ is built. worker_, as the last
  // member, is destroyed first, which stops its thread before body_ goes.
  TTestWorker(std::function<void(TTestWorker&)> body, std::vector<TDelivered>& delivered)
      : body_(std::move(body)),
        worker_([this] { body_(*this); },
                [&delivered](int state, const std::string& text) {
                  // Recorded on delivery, so OnMainThread shows where deliver ran, not where
                  // Report was called.
                  delivered.push_back({IsMainThread(), state, text});
                },
                -1, "failed") {}

  std::function<void(TTestWorker&)> body_;
  TWorker<int, std::string> worker_;
};

TEST(Worker, ReportsReachTheMainThreadInOrderAndAFailingBodyReportsItsFailedState) {
  // Clears lines left in the shared logger by earlier tests.
  MainLogger().GetAllAndClear();
  const struct {
    const char* what;
    std::function<void(TTestWorker&)> body;
    std::vector<std::pair<int, std::string>> expected;
  } cases[] = {
      {"reports",
       [](TTestWorker& w) {
         w.worker_.Report(1, "one");
         w.worker_.Report(2, "two");
       },
       {{1, "one"}, {2, "two"}}},
      {"throws after a report",
       [](TTestWorker& w) {
         w.worker_.Report(1, "one");
         throw std::runtime_error("broken");
       },
       {{1, "one"}, {-1, "failed"}}},
  };
  for (const auto& c : cases) {
    std::vector<TDelivered> delivered;
    TTestWorker worker(c.body, delivered);
    worker.worker_.Start();
    // The thread can finish with reports still queued, so DrainFor then gives them a further 20 ms
    // to arrive.
    ASSERT_TRUE(test::DrainUntil([&] { return worker.worker_.Thread().Finished(); })) << c.what;
    test::DrainFor(std::chrono::milliseconds(20));
    ASSERT_EQ(delivered.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      EXPECT_TRUE(delivered[i].OnMainThread) << c.what;
      EXPECT_EQ(delivered[i].State, c.expected[i].first) << c.what;
      EXPECT_EQ(delivered[i].Text, c.expected[i].second) << c.what;
    }
  }
  MainLogger().GetAllAndClear();
}

// A body that throws, whatever it throws, logs one FATAL line before the failed state
// arrives.
TEST(Worker, AnEscapingExceptionIsLoggedThenReportedAsTheFailedState) {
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
    MainLogger().GetAllAndClear();
    std::vector<std::string> events;
    // Log lines enter events as they are added, and delivered states are appended after the wait.
    // The expected pair therefore shows exactly one FATAL line was logged by the time the failed
    // state arrived.
    MainLogger().OnRecordAdded = [&](TLog&, const std::string& line) { events.push_back(line); };
    std::vector<TDelivered> delivered;
    TTestWorker worker([&](TTestWorker&) { c.step(); }, delivered);
    worker.worker_.Start();
    EXPECT_TRUE(test::DrainUntil([&] { return !delivered.empty(); }, std::chrono::seconds(5)))
        << c.what;
    for (const TDelivered& d : delivered) events.push_back(std::to_string(d.State) + " " + d.Text);
    EXPECT_EQ(events, (std::vector<std::string>{c.line, "-1 failed"})) << c.what;
    // Cleared because the hook captures events, which ends with this iteration.
    MainLogger().OnRecordAdded = nullptr;
  }
  MainLogger().GetAllAndClear();
}

TEST(Worker, NothingIsDeliveredOnceTheWorkerIsGone) {
  std::vector<TDelivered> delivered;
  auto worker =
      std::make_unique<TTestWorker>([](TTestWorker& w) { w.worker_.Report(1, "late"); }, delivered);
  worker->worker_.Start();
  // After WaitFor the report is already queued. reset then destroys its target before anything
  // drains.
  worker->worker_.Thread().WaitFor();
  worker.reset();
  test::DrainFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace jorv
