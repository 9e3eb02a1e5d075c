/*
 * Wraps waitpid so that a wait interrupted by a signal is retried, and reaps a child on a detached
 * thread so nobody has to wait for it.
 */
#include "common/reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace jorv {

pid_t ReapChild(pid_t pid, int& status, bool block) {
  pid_t result;
  do {
    result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    ReapChild(pid, status);
  }).detach();
}

}  // namespace jorv
