/*
 * Runs a program beside the test with posix_spawn, sending its standard output and standard error
 * into one pipe. A reader thread appends what arrives to a shared buffer. The mutex guards that
 * buffer and the ended flag, and the condition variable wakes WaitForLine and WaitForExit whenever
 * either changes. Reaping the process sets pid_ to -1, after which Stop, Signal and WaitForExit do
 * nothing.
 */
#include "support/background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace jorv::test {

TBackgroundProgram::TBackgroundProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2];
  // Both ends are close-on-exec, so the child keeps only the stdout and stderr copies that dup2
  // makes; if it also held the original write end, the reader would not see end of file when it
  // exits.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
  }
  reader_ = std::thread([this, fd = pipeEnds[0]] { Collect(fd); });
}

TBackgroundProgram::~TBackgroundProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  reader_.join();
}

void TBackgroundProgram::Collect(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file: every holder of the write end has closed it.
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(got));
    outputChanged_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  outputChanged_.notify_all();
}

std::string TBackgroundProgram::WaitForLine(const std::string& prefix,
                                            std::chrono::milliseconds timeout) {
  std::string line;
  const auto found = [&] {
    // Only lines ended by a newline count, so a matching prefix in a trailing partial line is not
    // returned until its newline arrives.
    for (std::size_t start = 0; start < output_.size();) {
      const std::size_t end = output_.find('\n', start);
      if (end == std::string::npos) return false;
      if (output_.compare(start, prefix.size(), prefix) == 0) {
        line = output_.substr(start, end - start);
        return true;
      }
      start = end + 1;
    }
    return false;
  };
  std::unique_lock lock(mutex_);
  outputChanged_.wait_for(lock, timeout, [&] { return found() || ended_; });
  return line;
}

int TBackgroundProgram::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return WaitForExit();
}

void TBackgroundProgram::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int TBackgroundProgram::WaitForExit() {
  if (pid_ <= 0) return -1;
  const int status = Wait();
  std::unique_lock lock(mutex_);
  // Reaping does not mean the reader has drained the pipe; waiting up to 30 seconds for ended_
  // lets Output hold everything the program wrote.
  outputChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  return status;
}

int TBackgroundProgram::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TBackgroundProgram::Output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace jorv::test
