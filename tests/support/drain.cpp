/*
 * Alternates running the main-thread queue with short waits for new work, until the condition
 * holds or the deadline passes.
 */
#include "support/drain.h"

#include "common/threads.h"

namespace jorv::test {

bool DrainUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DrainMainThreadQueue();
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The wait is capped at 10 ms, so with 25 ms left it waits at most 10 and then checks the
    // condition again.
    WaitForMainThreadWork(std::min(left, std::chrono::milliseconds(10)));
  }
}

void DrainFor(std::chrono::milliseconds duration) {
  DrainUntil([] { return false; }, duration);
}

}  // namespace jorv::test
