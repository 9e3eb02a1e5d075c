/*
 * Starts an Xvfb server as a child process and learns which display number it took. The
 * constructor gives the server the write end of a pipe through -displayfd and reads back the
 * number the server writes there. It then keeps ":N" for Display(). The destructor sends SIGTERM
 * and waits for the child to end.
 */
#include "support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace jorv::test {

namespace {

// The first line the server writes to fd: its display number.
std::string ReadDisplayNumber(int fd) {
  // Collects bytes until a line feed arrives, poll sees no data for 30000 ms, or read returns 0 or
  // an error. The 30 s limit applies to each wait, not to the whole read.
  std::string number;
  pollfd ready{fd, POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) == 1) {
    char buffer[32];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = number.find('\n');
  // Without a line feed the result is empty, even if digits arrived: "1" gives "", and "1\n" gives
  // "1".
  return end == std::string::npos ? "" : number.substr(0, end);
}

}  // namespace

TXvfbDisplay::TXvfbDisplay() {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
  const std::string displayFd = std::to_string(pipeEnds[1]);
  std::vector<std::string> arguments = {"Xvfb",        "-displayfd", displayFd, "-screen", "0",
                                        "1024x768x24", "-nolisten",  "tcp",     "-noreset"};
  std::vector<char*> argv;
  // The argv pointers point into the strings of arguments, so arguments must stay alive until
  // posix_spawnp returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start Xvfb (scripts/bootstrap installs it): ") +
                             std::strerror(spawned));
  }
  // The parent has already closed its write end, so if Xvfb exits without writing, read returns 0
  // at once instead of the wait running out.
  const std::string number = ReadDisplayNumber(pipeEnds[0]);
  ::close(pipeEnds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("Xvfb named no display");
  }
  display_ = ":" + number;
}

TXvfbDisplay::~TXvfbDisplay() {
  // Guards against signalling when no server was started.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace jorv::test
