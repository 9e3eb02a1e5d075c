#include "launch/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/proxy_environment.h"
#include "common/reaper.h"
#include "common/write_all.h"
#include "launch/spawn_settings.h"

extern char** environ;

namespace jorv {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadLimit = 64 * 1024;
// How often the end of a child is looked for once its output has ended.
constexpr std::chrono::milliseconds kExitCheckInterval = 20ms;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

void CheckWorkingDirectory(const std::string& executable, const std::string& directory) {
  if (directory.empty()) return;
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    ThrowStartError(executable,
                    "working folder " + Quoted(directory) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    ThrowStartError(executable, "working folder " + Quoted(directory) + " is not a folder");
  }
}

int MillisecondsForPoll(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
}

struct TPipe {
  TOwnedFd read;
  TOwnedFd write;
};

// Both ends close on exec, so a child started meanwhile by another thread keeps none.
TPipe MakePipe(const std::string& executable) {
  int ends[2];
#if defined(JORV_HAVE_PIPE2)
  const bool made = ::pipe2(ends, O_CLOEXEC) == 0;
  TPipe pipe{TOwnedFd(made ? ends[0] : -1), TOwnedFd(made ? ends[1] : -1)};
#else
  bool made = ::pipe(ends) == 0;
  TPipe pipe{TOwnedFd(made ? ends[0] : -1), TOwnedFd(made ? ends[1] : -1)};
  made = made && ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
#endif
  if (!made) ThrowStartError(executable, std::string("no pipe: ") + std::strerror(errno));
  return pipe;
}

}  // namespace

TChildProcess::TChildProcess(const std::string& executable,
                             const std::vector<std::string>& parameters,
                             const std::string& workingDirectory)
    : executable_(executable) {
  CheckWorkingDirectory(executable, workingDirectory);
  TPipe input = MakePipe(executable);
  TPipe output = MakePipe(executable);

  TSpawnFileActions actions(executable);
  actions.Dup2(input.read.Get(), STDIN_FILENO);
  actions.Dup2(output.write.Get(), STDOUT_FILENO);
  actions.Dup2(output.write.Get(), STDERR_FILENO);
  actions.CloseFrom(STDERR_FILENO + 1);
  actions.ChangeDirectory(workingDirectory);
  TSpawnAttributes attributes(executable, true);

  std::vector<char*> argv;
  argv.reserve(parameters.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& parameter : parameters) {
    argv.push_back(const_cast<char*>(parameter.c_str()));
  }
  argv.push_back(nullptr);
  // The proxy variables tell the way the launcher's own requests went.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  environment = EnvironmentWithRoutes(environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  CheckSpawnCall(::posix_spawn(&pid_, executable.c_str(), actions.Get(), attributes.Get(),
                               argv.data(), envp.data()),
                 executable);
  // The child's ends close here, so the output ends when the child and its helpers have gone.
  input_ = std::move(input.write);
  output_ = std::move(output.read);
  ::fcntl(output_.Get(), F_SETFL, ::fcntl(output_.Get(), F_GETFL) | O_NONBLOCK);
}

namespace {

// Closes every descriptor from lowest up; async-signal-safe.
void CloseDescriptorsFrom(int lowest) {
#if defined(JORV_HAVE_CLOSE_RANGE)
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;  // ENOSYS before Linux 5.9
#endif
  const int end = DescriptorSweepEnd();
  for (int fd = lowest; fd < end; ++fd) ::close(fd);
}

// Runs in a forked child of a threaded process: system calls only. Copies source
// to standard output; once standard output fails, drains source all the same.
[[noreturn]] void RelayUntilEnd(int source) {
  ::setsid();
  if (source != STDIN_FILENO) ::dup2(source, STDIN_FILENO);
  CloseDescriptorsFrom(STDERR_FILENO + 1);
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
  char buffer[16384];
  bool writable = true;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(0);
    writable = writable && WriteAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

void TChildProcess::HandOverOutput() {
  if (output_.Get() < 0) return;
  // Forked twice so the relay belongs to no one here and is never a zombie of ours.
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) RelayUntilEnd(output_.Get());
    ::_exit(0);
  }
  if (middle > 0) {
    int status = 0;
    ReapChild(middle, status);
  }
  output_.Close();
}

TChildProcess::~TChildProcess() {
  Reap(false);
  if (ended_) return;
  try {
    ReapInBackground(pid_);
  } catch (const std::system_error&) {
    // No thread to spare: the ended child stays a zombie until this process ends.
  }
}

void TChildProcess::Reap(bool wait) {
  if (ended_) return;
  int status = 0;
  const pid_t result = ReapChild(pid_, status, wait);
  if (result == pid_) {
    ended_ = true;
    status_ = status;
  } else if (result < 0) {
    ended_ = true;  // reaped elsewhere: its status is lost
  }
}

bool TChildProcess::Running() {
  Reap(false);
  return !ended_;
}

void TChildProcess::WaitForOutput(std::chrono::milliseconds timeout) {
  if (output_.Get() < 0) {
    WaitForExit(timeout);
    return;
  }
  pollfd watched{output_.Get(), POLLIN, 0};
  ::poll(&watched, 1, MillisecondsForPoll(timeout));
}

std::string TChildProcess::ReadAvailableOutput() {
  std::string text;
  char buffer[16 * 1024];
  while (output_.Get() >= 0 && text.size() < kReadLimit) {
    const ssize_t count = ::read(output_.Get(), buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      output_.Close();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      throw EInOutError("Unable to read the output of " + Quoted(executable_) + ": " +
                        std::strerror(errno));
    }
  }
  return text;
}

std::string TChildProcess::ReadOutputToEnd() {
  std::string text;
  while (output_.Get() >= 0) {
    pollfd watched{output_.Get(), POLLIN, 0};
    ::poll(&watched, 1, -1);
    text += ReadAvailableOutput();
  }
  return text;
}

bool TChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Reap(false);
    if (ended_) return true;
    // Rounded up: a grace cut short by the rounding would end a child before its time.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    std::this_thread::sleep_for(std::min(left, kExitCheckInterval));
  }
}

void TChildProcess::Terminate(std::chrono::milliseconds grace) {
  Reap(false);
  if (ended_) return;
  // The whole group, so helpers the child started go too; the child alone if it left the group.
  const auto signal = [this](int number) {
    if (::kill(-pid_, number) != 0) ::kill(pid_, number);
  };
  signal(SIGTERM);
  if (WaitForExit(grace)) return;
  signal(SIGKILL);
  Reap(true);
}

int TChildProcess::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 0; }

}  // namespace jorv
