/*
 * Runs a program with standard output on a pipe and standard error on a raw pseudo-terminal, and
 * gathers both. It opens the terminal pair, spawns the program with both descriptors dup2'ed in,
 * and closes its own copies of the child ends. It then polls the pipe and the controller side,
 * reading each through ReadSome until both report their end. Last, it reaps the child for its exit
 * status.
 */
#include "support/run_on_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace jorv::test {

namespace {

// Appends what fd has; false once it has nothing more (end, or the terminal's
// other side closed by everyone).
bool ReadSome(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  // An interrupted read keeps fd open for another try. End of file and any other error both end
  // reading from it.
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

TTerminalRun RunWithStandardErrorOnATerminal(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Raw mode turns off the terminal's echo and newline translation, so Terminal holds the bytes
  // exactly as written.
  termios mode{};
  ::tcgetattr(terminal, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(terminal, TCSANOW, &mode);
  ::fcntl(controller, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  // Every end is close-on-exec, so the child gets only the two dup2 copies, which the spawn makes
  // without that flag.
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(terminal);
  if (spawned != 0) {
    ::close(output[0]);
    ::close(controller);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
  }

  TTerminalRun result;
  // Both ends are drained before waiting, because a child blocked on a full pipe or terminal would
  // never exit.
  pollfd ends[2] = {{output[0], POLLIN, 0}, {controller, POLLIN, 0}};
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    // A poll error other than EINTR abandons reading, but the child is still reaped below.
    if (::poll(ends, 2, -1) < 0 && errno != EINTR) break;
    std::string* into[2] = {&result.Output, &result.Terminal};
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      if (!ReadSome(ends[i].fd, *into[i])) {
        ::close(ends[i].fd);
        ends[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // ExitStatus stays -1 when the program died by a signal.
  if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace jorv::test
