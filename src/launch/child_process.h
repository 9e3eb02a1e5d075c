#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/owned_fd.h"

namespace jorv {

// A program started directly (no shell, no search of PATH) in its own process
// group. Its standard output and standard error share one pipe that the owner
// reads; its standard input is a pipe nobody writes to; it inherits no other
// descriptor. Used by one thread at a time.
class TChildProcess {
 public:
  // Starts executable with parameters as its arguments after argv[0], in
  // workingDirectory ("" keeps the current one), with this process's environment.
  // Throws EInOutError naming the executable (or the folder) when it cannot start.
  TChildProcess(const std::string& executable, const std::vector<std::string>& parameters,
                const std::string& workingDirectory);
  // Closes the pipes. Never ends the child: one still running is reaped once it ends.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // False once the child has ended (it is reaped then).
  bool Running();

  // Waits at most timeout for output to read, the end of output or, once the
  // output has ended, the child's end. Returns at once when output is waiting.
  void WaitForOutput(std::chrono::milliseconds timeout);

  // The output waiting in the pipe now, up to 64 KiB; "" when there is none.
  std::string ReadAvailableOutput();

  // All output until every writer has closed the pipe.
  std::string ReadOutputToEnd();

  // Waits at most timeout for the child to end; true when it has ended.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // Waits until the child has ended.
  void WaitForExit() { Reap(true); }

  // Lets a detached relay process copy the rest of the child's output to this
  // process's standard output until the child (and whatever inherited the pipe)
  // closes it, then closes our end. So a child that goes on writing after we end
  // neither dies of SIGPIPE nor blocks on a full pipe.
  void HandOverOutput();

  // Ends a running child: SIGTERM to its process group, up to grace for it to
  // end, then SIGKILL to the group, and waits until the child has ended.
  void Terminate(std::chrono::milliseconds grace);

  // Once ended: the code the child passed to exit (0 when a signal ended it), and
  // the raw status word of wait (256 times the code for a normal exit).
  int ExitCode() const;
  int ExitStatus() const { return status_; }

 private:
  // Reaps the child if it has ended; blocks until then when wait is true.
  void Reap(bool wait);

  std::string executable_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  TOwnedFd input_;   // write end of the child's standard input
  TOwnedFd output_;  // read end of the child's merged output; closed once it has ended
};

}  // namespace jorv
