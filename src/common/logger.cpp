#include "common/logger.h"

#include <unistd.h>

#include <cerrno>

namespace jorv {

namespace {

// One write per line, so lines of concurrent threads do not interleave.
// A failing standard output (closed, full) must not stop a run.
void WriteToStandardOutput(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void TLog::Add(std::string_view line) {
  WriteToStandardOutput(line);
  if (IsMainThread()) {
    SynchronizedAdd(std::string(line));
  } else {
    QueueCall(target_, [this, copy = std::string(line)]() mutable { SynchronizedAdd(std::move(copy)); });
  }
}

void TLog::SynchronizedAdd(std::string line) {
  lines_.push_back(line);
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
