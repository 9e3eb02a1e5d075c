/*
 * Starts programs directly with posix_spawn and collects their results for tests. RunProgram sends
 * standard output and standard error into one pipe and reads it to the end. It then waits and
 * takes the exit status and peak memory from wait4. RunProgramWithUnreadOutput gives the program a
 * pipe nobody drains and puts standard error on /dev/null. It polls for the program's end until
 * the timeout and kills it if it is still running.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace jorv::test {

TProgramResult RunProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeEnds[2];
  // Close-on-exec keeps the pipe out of the child except for its dup2 copies. Once this process
  // closes its write end, read sees end of file when the child's copies are closed.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close, the read loop below would never see end of file.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
  }

  TProgramResult result;
  char buffer[4096];
  // Reading to the end comes before waiting, since a child that fills the pipe would otherwise
  // block forever.
  for (;;) {
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.Output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
  // ru_maxrss is given in kilobytes on Linux.
  result.PeakMemoryKiB = usage.ru_maxrss;
  return result;
}

int RunProgramWithUnreadOutput(const std::vector<std::string>& arguments,
                               std::chrono::milliseconds timeout) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  close(devNull);
  if (spawned != 0) {
    close(pipeEnds[0]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
  }
  int status = 0;
  // Stays -2 when the deadline passes and the program is killed.
  int result = -2;
  // Polls every 20 ms with WNOHANG rather than reading, because draining the pipe would defeat the
  // point of leaving it full.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie is left.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The read end stays open until now, so a program writing more than the pipe holds blocks
  // instead of getting a broken pipe.
  close(pipeEnds[0]);
  return result;
}

}  // namespace jorv::test
