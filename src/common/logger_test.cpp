#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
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
  FlushStandardOutput(std::chrono::seconds(5));
  ::dup2(saved, STDOUT_FILENO);
  ::close(full);
  ::close(saved);
  EXPECT_EQ(log.GetAllAndClear(), "kept\n");
}

TEST(TLog, StandardOutputShowsEveryLineInAddOrder) {
  testing::internal::CaptureStdout();
  TLog log;
  std::thread([&] { log.Add("from worker"); }).join();
  log.Add("from main");
  FlushStandardOutput(std::chrono::seconds(5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "from worker\nfrom main\n");
  test::DrainFor(std::chrono::milliseconds(1));
  EXPECT_EQ(log.GetAllAndClear(), "from main\nfrom worker\n");
}

// A reader that stopped reading (a pipe nobody drains, a terminal on hold) must not
// stall the main thread; the log itself keeps every line, and once the reader goes
// on, the lines that waited arrive.
TEST(TLog, AStandardOutputNobodyReadsNeverBlocksAdd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  // Drains the pipe, after a while if Add blocks, so that a failure ends the test.
  std::atomic<bool> added{false};
  std::string echoed;
  std::thread reader([&] {
    for (int waited = 0; !added && waited < 10000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buffer[65536];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      echoed.append(buffer, got);
  });

  TLog log;
  const std::string line(1000, 'x');
  constexpr int kLines = 2000;  // 2 MB, thirty times what the pipe holds
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) log.Add(line + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - started;
  added = true;
  EXPECT_LT(took, std::chrono::seconds(5)) << "Add waited for the reader";

  FlushStandardOutput(std::chrono::seconds(5));
  ::dup2(saved, STDOUT_FILENO);  // the reader sees the end of the pipe
  ::close(saved);
  reader.join();
  ::close(ends[0]);

  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += line + std::to_string(i) + "\n";
  EXPECT_EQ(log.GetAllAndClear(), expected);
  EXPECT_EQ(echoed, expected);
}

// Every line keeps its addresses but not the user and password written in them.
TEST(TLog, CredentialsInAddressesAreWrittenAsStars) {
  struct Case {
    const char* line;
    const char* stored;
  };
  const Case cases[] = {
      {"Loading jorv-launcher://bob:s3cret@127.0.0.1:8080/app.xml",
       "Loading jorv-launcher://***@127.0.0.1:8080/app.xml"},
      {"GET https://bob@apps.example/a?b=c@d failed",
       "GET https://***@apps.example/a?b=c@d failed"},
      {"a http://u:p@ss@x/ and \"socks5://v:w@y:1080\" too",
       "a http://***@x/ and \"socks5://***@y:1080\" too"},
      {"http://x/path@not-a-user mail@example.com", "http://x/path@not-a-user mail@example.com"},
      {"file:///home/me/a@b.jorv-package", "file:///home/me/a@b.jorv-package"},
      {"ends with http://u:p@", "ends with http://***@"},
      {"no address: user:pw@host", "no address: user:pw@host"},
  };
  TLog log;
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutAddressCredentials(c.line), c.stored) << c.line;
    log.Add(c.line);
    EXPECT_EQ(log.GetAllAndClear(), std::string(c.stored) + "\n") << c.line;
  }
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
