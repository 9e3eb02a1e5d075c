#pragma once

#include <sys/types.h>

#include <string>

namespace jorv {

// Hands location to a fresh launcher process: this program (command-line argument
// 0, looked up in PATH as the shell did when it holds no "/") with location as its
// only argument, in the same working folder and environment, with the same standard
// handles and no other open descriptor. It is neither watched nor stopped; a
// background thread reaps it when it ends. Throws EInOutError naming the program
// when it cannot be started.
pid_t StartFreshLauncher(const std::string& location);

}  // namespace jorv
