#include "app/fresh_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/command_line.h"
#include "common/errors.h"

extern char** environ;

namespace jorv {

pid_t StartFreshLauncher(const std::string& location) {
  std::string program = LauncherExecutablePath();
  std::string argument = location;
  char* const argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    throw Error("Unable to start \"" + program + "\": " + std::strerror(error));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace jorv
