/*
 * Uses a self-pipe: the SIGINT/SIGTERM handler only writes one byte to a pipe, and a
 * QSocketNotifier on the read end drains it and emits Received from the event loop.
 */
#include "gui/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/write_all.h"

namespace jorv {

namespace {

// The write end of the wake-up pipe, for the signal handler.
int g_wakeFd = -1;

void OnStopSignal(int) {
  // errno is saved and restored so that the interrupted code does not see the write's errno.
  const int saved = errno;
  const char byte = 1;
  WriteAll(g_wakeFd, &byte, 1);
  errno = saved;
}

}  // namespace

TStopSignals::TStopSignals() {
  int ends[2];
  if (::pipe(ends) != 0) {
    throw EInOutError("Unable to create the stop-signal pipe: " +
                      std::string(std::strerror(errno)));
  }
  wakeRead_ = TOwnedFd(ends[0]);
  wakeWrite_ = TOwnedFd(ends[1]);
  // Non-blocking keeps the handler from blocking on a full pipe and lets the drain loop end;
  // close-on-exec keeps child processes from inheriting either end.
  for (const int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_wakeFd = wakeWrite_.Get();
  notifier_ = std::make_unique<QSocketNotifier>(wakeRead_.Get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (::read(wakeRead_.Get(), bytes, sizeof bytes) > 0) {
    }
    emit Received();
  });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

TStopSignals::~TStopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  notifier_.reset();
  g_wakeFd = -1;
}

}  // namespace jorv
