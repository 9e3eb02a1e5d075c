#include "app/fresh_launcher.h"

#include <spawn.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/reaper.h"
#include "launch/spawn_settings.h"

extern char** environ;

namespace jorv {

pid_t StartFreshLauncher(const std::string& location) {
  std::string program = LauncherExecutablePath();
  std::string argument = location;
  char* const argv[] = {program.data(), argument.data(), nullptr};
  // The new process gets the standard handles only: not this run's sockets, lock
  // file or pipes, which would otherwise stay open for as long as it lives.
  TSpawnFileActions actions(program);
  actions.KeepStandardHandles();
  actions.CloseFrom(STDERR_FILENO + 1);
  const TSpawnAttributes attributes(program, false);
  pid_t pid = 0;
  CheckSpawnCall(
      ::posix_spawnp(&pid, program.c_str(), actions.Get(), attributes.Get(), argv, environ),
      program);
  ReapInBackground(pid);
  return pid;
}

}  // namespace jorv
