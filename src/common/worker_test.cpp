#include "common/worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
  TTestWorker(std::function<void(TTestWorker&)> body, std::vector<TDelivered>& delivered)
      : body_(std::move(body)),
        worker_([this] { body_(*this); },
                [&delivered](int state, const std::string& text) {
                  delivered.push_back({IsMainThread(), state, text});
                },
                -1, "failed") {}

  std::function<void(TTestWorker&)> body_;
  TWorker<int, std::string> worker_;
};

TEST(Worker, ReportsReachTheMainThreadInOrderAndAFailingBodyReportsItsFailedState) {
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

TEST(Worker, NothingIsDeliveredOnceTheWorkerIsGone) {
  std::vector<TDelivered> delivered;
  auto worker =
      std::make_unique<TTestWorker>([](TTestWorker& w) { w.worker_.Report(1, "late"); }, delivered);
  worker->worker_.Start();
  worker->worker_.Thread().WaitFor();
  worker.reset();
  test::DrainFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace jorv
