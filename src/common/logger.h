#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/threads.h"

namespace jorv {

// The session log of the one run a process serves. Every line is echoed to
// standard output and stored, in arrival order, on the main thread.
class TLog {
 public:
  using TRecordAddedEvent = std::function<void(TLog& sender, const std::string& line)>;

  // Any thread. Hands line (credentials in its addresses written as "***", see
  // WithoutAddressCredentials) and a line feed to standard output, then stores the
  // line: at once on the main thread (OnRecordAdded has run on return), through a
  // queued call from any other thread. Never waits for standard output: a thread
  // of its own writes there in order, so a reader that stops reading holds up
  // nobody; while 4 MiB wait unread, further lines are left out of standard output.
  // A failed write does not lose the line.
  void Add(std::string_view line);

  // Main thread: all stored lines, each followed by "\n", oldest first; empties the log.
  std::string GetAllAndClear();

  // Main thread: called after each line has been stored.
  TRecordAddedEvent OnRecordAdded;
  // Main thread: called with each line as it is stored, before OnRecordAdded; for a
  // copy of the log kept elsewhere, whoever shows it.
  std::function<void(const std::string& line)> OnRecordKept;

 private:
  void SynchronizedAdd(std::string line);

  std::vector<std::string> lines_;
  TQueueTarget target_;
};

// The process's session log.
TLog& MainLogger();

// line with the user and password of every address in it ("scheme://USER:PASSWORD@host")
// written as "***", so that no log keeps a secret a link or an address carried.
std::string WithoutAddressCredentials(std::string_view line);

// Waits until the lines added so far are on standard output, but no longer than
// stall without any progress. Runs by itself when the process exits (stall 500 ms).
void FlushStandardOutput(std::chrono::milliseconds stall);

}  // namespace jorv
