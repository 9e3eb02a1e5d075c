#pragma once

#include <sys/types.h>

namespace jorv {

// Waits for the child pid to end and reaps it, retrying interrupted waits. With
// block false, returns at once when it is still running. Returns waitpid's
// result: pid once reaped (status receives the wait status), 0 while it runs,
// -1 with errno set when it is no child of ours (ECHILD: reaped elsewhere).
pid_t ReapChild(pid_t pid, int& status, bool block = true);

// Reaps the child pid on a detached thread once it ends, so that it never stays
// a zombie and nobody has to wait for it. Throws std::system_error when no
// thread can be started.
void ReapInBackground(pid_t pid);

}  // namespace jorv
