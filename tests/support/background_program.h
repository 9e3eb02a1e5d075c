#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jorv::test {

// A program running beside the test (a server, say) whose standard output and
// standard error are collected as it writes them. Destroying it kills a program
// that is still running and waits for it.
class TBackgroundProgram {
 public:
  // Starts arguments[0] with the arguments (no shell); throws std::runtime_error
  // when it cannot be started.
  explicit TBackgroundProgram(const std::vector<std::string>& arguments);
  ~TBackgroundProgram();
  TBackgroundProgram(const TBackgroundProgram&) = delete;
  TBackgroundProgram& operator=(const TBackgroundProgram&) = delete;

  // The first complete output line that begins with prefix, once it has been
  // written; empty when the program ends or timeout passes first.
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends signal (SIGTERM unless told) and waits for the program to end and its
  // output to be read; returns its exit status, or -1 when it did not exit normally.
  int Stop(int signal = SIGTERM);

  // Sends signal and returns at once (SIGHUP to a server, say).
  void Signal(int signal);

  // Waits for the program to end on its own and its output to be read; returns
  // its exit status, or -1 when it did not exit normally.
  int WaitForExit();

  // Everything written so far.
  std::string Output() const;

  // The program's process id (its /proc entry, say).
  pid_t Pid() const { return pid_; }

 private:
  void Collect(int fd);
  int Wait();

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable outputChanged_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace jorv::test
