/*
 * Tests ReapChild and ReapInBackground on real forked children that stay alive until the test
 * closes their pipe, so each test decides when its child may exit. Signal 0 tells whether the
 * process still exists, which tells a zombie from a reaped child.
 */
#include "common/reaper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/owned_fd.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// A child that ends with code once the write end of its pipe closes.
struct TWaitingChild {
  pid_t Pid = -1;
  TOwnedFd Release;  // closing it lets the child end
};

TWaitingChild StartWaitingChild(int code) {
  int ends[2];
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);
    char byte;
    while (::read(ends[0], &byte, 1) != 0) {
    }
    ::_exit(code);
  }
  ::close(ends[0]);
  return {pid, TOwnedFd(ends[1])};
}

// A zombie still answers signal 0; a reaped process is gone.
bool Exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ReapChild, WaitsOrLooksAndTellsTheStatus) {
  TWaitingChild child = StartWaitingChild(7);
  int status = 0;
  EXPECT_EQ(ReapChild(child.Pid, status, false), 0) << "still running";
  child.Release.Close();
  ASSERT_EQ(ReapChild(child.Pid, status), child.Pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(Exists(child.Pid));
  EXPECT_EQ(ReapChild(child.Pid, status), -1);
  EXPECT_EQ(errno, ECHILD) << "reaped once only";
}

void IgnoreSignal(int) {}

TEST(ReapChild, AnInterruptedWaitGoesOn) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: waitpid fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  TWaitingChild child = StartWaitingChild(3);
  int status = 0;
  pid_t result = 0;
  // The waiter blocks in waitpid while five SIGUSR1 signals, 20 ms apart, interrupt it; the child
  // may exit only after the pipe closes, so getting its pid back shows that each EINTR was
  // retried.
  std::thread waiter([&] { result = ReapChild(child.Pid, status); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  child.Release.Close();
  waiter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(result, child.Pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ReapInBackground, LeavesNoZombie) {
  TWaitingChild child = StartWaitingChild(0);
  ReapInBackground(child.Pid);
  child.Release.Close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The background thread reaps at an unknown moment, so poll every 10 ms for up to 5 s.
  while (Exists(child.Pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Exists(child.Pid)) << "still there after 5 s";
}

}  // namespace
}  // namespace jorv
