#include "common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/write_all.h"

namespace jorv {

namespace {

// Bytes that may wait for standard output; a line that does not fit is not echoed.
constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;
// At process exit the lines still waiting get this long for each bit of progress.
constexpr std::chrono::milliseconds kExitStall{500};

// Copies lines to standard output on a thread of its own, in order, one write per
// line so that lines do not interleave. A reader that stops reading then holds up
// only that thread. Never destroyed: its thread may still be blocked in a write
// while the process exits.
class TStandardOutputEcho {
 public:
  TStandardOutputEcho() : thread_([this] { Run(); }) { thread_.detach(); }

  void Write(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (text.size() > kMaxWaitingBytes - waitingBytes_) return;
      waitingBytes_ += text.size();
      waiting_.push_back(std::move(text));
      ++queued_;
    }
    changed_.notify_all();
  }

  void Flush(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    while (done_ < target) {
      const std::uint64_t before = done_;
      if (!changed_.wait_for(lock, stall, [&] { return done_ != before; })) return;
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty(); });
      const std::string text = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      // A failing standard output (closed, full) is given up on.
      WriteAll(STDOUT_FILENO, text.data(), text.size());
      lock.lock();
      waitingBytes_ -= text.size();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::size_t waitingBytes_ = 0;  // including the text being written
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  std::thread thread_;
};

TStandardOutputEcho& Echo() {
  static TStandardOutputEcho* const echo = [] {
    auto* made = new TStandardOutputEcho;
    std::atexit([] { FlushStandardOutput(kExitStall); });
    return made;
  }();
  return *echo;
}

}  // namespace

void FlushStandardOutput(std::chrono::milliseconds stall) { Echo().Flush(stall); }

void TLog::Add(std::string_view given) {
  std::string line = WithoutAddressCredentials(given);
  Echo().Write(line + '\n');
  if (IsMainThread()) {
    SynchronizedAdd(std::move(line));
  } else {
    QueueCall(target_,
              [this, copy = std::move(line)]() mutable { SynchronizedAdd(std::move(copy)); });
  }
}

std::string WithoutAddressCredentials(std::string_view line) {
  std::string result;
  std::size_t done = 0;
  for (std::size_t separator = line.find("://"); separator != std::string_view::npos;
       separator = line.find("://", separator + 3)) {
    const std::size_t start = separator + 3;
    // The authority ends where a path, a query, a fragment or the text around the address begins.
    std::size_t end = start;
    while (end < line.size() &&
           std::string_view("/?#\"'<>` ").find(line[end]) == std::string_view::npos &&
           static_cast<unsigned char>(line[end]) > ' ') {
      ++end;
    }
    const std::size_t at = line.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    result.append(line.substr(done, start - done));
    result += "***";
    done = start + at;
  }
  result.append(line.substr(done));
  return result;
}

void TLog::SynchronizedAdd(std::string line) {
  lines_.push_back(line);
  if (OnRecordKept) OnRecordKept(line);
  if (OnRecordAdded) OnRecordAdded(*this, line);
}

std::string TLog::GetAllAndClear() {
  AssertRunningInMainThread();
  std::string all;
  for (const std::string& line : lines_) {
    all += line;
    all += '\n';
  }
  lines_.clear();
  return all;
}

TLog& MainLogger() {
  static TLog log;
  return log;
}

}  // namespace jorv
