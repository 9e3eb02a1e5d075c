/*
 * Wraps posix_spawn file actions and attributes in owners that destroy them. Each nonzero spawn
 * result becomes an EInOutError naming the executable. How a child is cut off from the launcher's
 * other descriptors depends on the build: a close-from action where one is available, nothing
 * extra on macOS, where the attributes' close-on-exec default does it, and otherwise a sweep that
 * marks descriptors close-on-exec.
 */
#include "launch/spawn_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "common/errors.h"

namespace jorv {

void ThrowStartError(const std::string& executable, std::string_view reason) {
  throw EInOutError("Unable to start \"" + executable + "\": " + std::string(reason));
}

void CheckSpawnCall(int result, const std::string& executable) {
  // The spawn functions return the error number itself, so it is passed to strerror directly
  // instead of reading errno.
  if (result != 0) ThrowStartError(executable, std::strerror(result));
}

TSpawnFileActions::TSpawnFileActions(const std::string& executable) : executable_(executable) {
  // If init fails, the constructor throws and the destructor never runs, so destroy is never
  // called on actions that were not set up.
  CheckSpawnCall(posix_spawn_file_actions_init(&actions_), executable_);
}

TSpawnFileActions::~TSpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }

void TSpawnFileActions::Dup2(int fd, int target) {
  CheckSpawnCall(posix_spawn_file_actions_adddup2(&actions_, fd, target), executable_);
}

void TSpawnFileActions::KeepStandardHandles() {
#if defined(__APPLE__)
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    CheckSpawnCall(posix_spawn_file_actions_addinherit_np(&actions_, fd), executable_);
  }
#endif
}

void TSpawnFileActions::CloseFrom(int lowest) {
#if defined(JORV_HAVE_SPAWN_CLOSEFROM)
  CheckSpawnCall(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest), executable_);
#elif defined(__APPLE__)
  (void)lowest;
#else
  // Fallback sweep over the launcher's own descriptors. fcntl fails on numbers that are not open,
  // and those are skipped by the flags >= 0 test. Marked descriptors close at exec in the child;
  // dup2 targets are new descriptors without the flag, so they stay open.
  const int end = DescriptorSweepEnd();
  for (int fd = lowest; fd < end; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
#endif
}

void TSpawnFileActions::ChangeDirectory(const std::string& directory) {
  if (directory.empty()) return;
  CheckSpawnCall(posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()), executable_);
}

int DescriptorSweepEnd() noexcept {
  constexpr long kMost = 1 << 16;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // For example, a limit of 1024 gives 1024, while a limit of 1048576 or an indeterminate -1 gives
  // 65536.
  return static_cast<int>(limit > 0 && limit < kMost ? limit : kMost);
}

TSpawnAttributes::TSpawnAttributes(const std::string& executable, bool ownProcessGroup) {
  CheckSpawnCall(posix_spawnattr_init(&attributes_), executable);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Group 0 with POSIX_SPAWN_SETPGROUP puts the child in a new group whose id is its own pid.
  if (ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP are left out of the set because their action cannot be changed. The rest
  // are reset, which undoes dispositions such as the launcher's ignored SIGPIPE.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  try {
    CheckSpawnCall(posix_spawnattr_setflags(&attributes_, flags), executable);
    CheckSpawnCall(posix_spawnattr_setpgroup(&attributes_, 0), executable);
    CheckSpawnCall(posix_spawnattr_setsigmask(&attributes_, &none), executable);
    CheckSpawnCall(posix_spawnattr_setsigdefault(&attributes_, &all), executable);
  } catch (...) {
    posix_spawnattr_destroy(&attributes_);
    throw;
  }
}

TSpawnAttributes::~TSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace jorv
