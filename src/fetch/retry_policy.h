#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/errors.h"
#include "product/retry_variable.h"

namespace jorv {

// How transient faults of a server are waited out: connection refused or reset,
// time-outs and stalls, 408, 429 and 5xx. The waits grow from FirstDelay, doubling
// up to LongestDelay, each drawn at random between half of it and all of it, so
// that ten workers do not knock again in step; once Budget has passed since the
// first fault, the next fault is final.
struct TRetryPolicy {
  std::chrono::milliseconds Budget{std::chrono::seconds(60)};
  std::chrono::milliseconds FirstDelay{1000};
  std::chrono::milliseconds LongestDelay{16000};
  // A longer "Retry-After" is not waited for: the fault is final.
  std::chrono::seconds LongestRetryAfter{60};
};

// The budget in seconds as text ("90", "2.5"), none when text is no such number.
std::optional<std::chrono::milliseconds> ParseRetryBudget(const std::string& text);

// The default policy with the budget given (the command line's "--retry-for=SECONDS"),
// else with that of kRetryBudgetVariable when it holds a number of seconds.
TRetryPolicy ProcessRetryPolicy(std::optional<std::chrono::milliseconds> budget = std::nullopt);

// Whether another attempt may well not meet the fault.
bool IsTransientFault(const EHTTPClient& error);

// The waits of one file or one request. Not thread-safe: one per worker and transfer.
class TRetrySchedule {
 public:
  explicit TRetrySchedule(const TRetryPolicy& policy) : policy_(policy) {}

  // After a transient fault: how long to wait before the next attempt, none when
  // the fault is final (budget spent, or a Retry-After longer than allowed or than
  // what is left of the budget).
  std::optional<std::chrono::milliseconds> NextDelay(
      std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // The number of the attempt that the last wait leads to: 2 after the first fault.
  int Attempt() const { return waits_ + 1; }

 private:
  const TRetryPolicy policy_;
  int waits_ = 0;
  std::optional<std::chrono::steady_clock::time_point> firstFault_;
};

// A wait before another attempt: how long, and the number of the attempt it leads to.
struct TServerWait {
  std::chrono::milliseconds Delay{0};
  int Attempt = 0;  // 0: no wait
};

// "Waiting for the server — retrying in 8 s (attempt 3)", the seconds rounded up.
std::string WaitingText(std::chrono::milliseconds delay, int attempt);

}  // namespace jorv
