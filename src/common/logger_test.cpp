#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/errors.h"
#include "support/drain.h"

namespace jorv {
namespace {

TEST(TLog, MainThreadLineIsStoredAndShownBeforeAddReturns) {
  TLog log;
  std::vector<std::string> shown;
  log.OnRecordAdded = [&](TLog& sender, const std::string& line) {
    EXPECT_EQ(&sender, &log);
    shown.push_back(line);
  };
  log.Add("A");
  EXPECT_EQ(shown, std::vector<std::string>{"A"});
  log.Add("B\r\nC");  // one entry, line breaks and all
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(log.GetAllAndClear(), "A\nB\r\nC\n");
  EXPECT_EQ(log.GetAllAndClear(), "");
}

TEST(TLog, WorkerLinesArriveInOrderThroughTheQueue) {
  TLog log;
  std::vector<std::string> shown;
  log.OnRecordAdded = [&](TLog&, const std::string& line) { shown.push_back(line); };
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) log.Add("line " + std::to_string(i));
  });
  worker.join();
  EXPECT_TRUE(shown.empty()) << "stored off the main thread";
  ASSERT_TRUE(test::DrainUntil([&] { return shown.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(shown[i], "line " + std::to_string(i));
}

TEST(TLog, LinesQueuedForADestroyedLogAreDropped) {
  auto log = std::make_unique<TLog>();
  std::thread([&] { log->Add("late"); }).join();
  log.reset();
  test::DrainFor(std::chrono::milliseconds(20));  // must not touch the freed log
}

TEST(TLog, FailedStandardOutputKeepsTheLine) {
  const int saved = ::dup(STDOUT_FILENO);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  TLog log;
  log.Add("kept");
  ::dup2(saved, STDOUT_FILENO);
  ::close(full);
  ::close(saved);
  EXPECT_EQ(log.GetAllAndClear(), "kept\n");
}

TEST(TLog, StandardOutputShowsEveryLineAtOnce) {
  testing::internal::CaptureStdout();
  TLog log;
  std::thread([&] { log.Add("from worker"); }).join();
  log.Add("from main");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "from worker\nfrom main\n");
  test::DrainFor(std::chrono::milliseconds(1));
  EXPECT_EQ(log.GetAllAndClear(), "from main\nfrom worker\n");
}

TEST(AssertRunningInMainThread, NamesTheThreadClass) {
  EXPECT_NO_THROW(AssertRunningInMainThread());
  std::string message;
  std::thread([&] {
    try {
      AssertRunningInMainThread();
    } catch (const Error& e) {
      message = e.what();
    }
  }).join();
  EXPECT_EQ(message, "Not the Main Thread: TExternalThread");
}

}  // namespace
}  // namespace jorv
