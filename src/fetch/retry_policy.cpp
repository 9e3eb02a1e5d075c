/*
 * Reads and builds the retry policy, sorts HTTP errors into transient and final, and spaces out
 * the attempts. The budget comes from an explicit value, else from the environment variable.
 * NextDelay is called once per transient fault: its first call starts the budget's clock, and each
 * delay it returns counts one wait toward a longer back-off.
 */
#include "fetch/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/random.h"

namespace jorv {

// The whole text must be a finite number of seconds from 0 to 86,400, at most 16 characters long;
// "2.5" gives 2500 ms.
std::optional<std::chrono::milliseconds> ParseRetryBudget(const std::string& text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 24 * 60 * 60) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

TRetryPolicy ProcessRetryPolicy(std::optional<std::chrono::milliseconds> budget) {
  TRetryPolicy policy;
  if (budget) {
    policy.Budget = *budget;
  } else if (const char* variable = std::getenv(kRetryBudgetVariable)) {
    if (const auto fromEnvironment = ParseRetryBudget(variable)) policy.Budget = *fromEnvironment;
  }
  return policy;
}

bool IsTransientFault(const EHTTPClient& error) {
  if (error.IsConnectionLevel() || error.Failure() == THttpFailure::hfEmptyStatus) return true;
  if (error.Failure() != THttpFailure::hfStatus) return false;
  const long status = error.Status();
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::milliseconds> TRetrySchedule::NextDelay(
    std::optional<std::chrono::seconds> retryAfter) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  if (!firstFault_) firstFault_ = now;
  const auto left = policy_.Budget - std::chrono::duration_cast<milliseconds>(now - *firstFault_);
  if (left <= milliseconds(0)) return std::nullopt;
  milliseconds backOff = policy_.FirstDelay;
  // With the defaults the back-off runs 1000, 2000, 4000 and 8000 ms, then 16000 ms for every
  // later wait.
  for (int i = 0; i < waits_ && backOff < policy_.LongestDelay; ++i) backOff *= 2;
  backOff = std::min(backOff, policy_.LongestDelay);
  // The delay is drawn between half the back-off and all of it: for 4000 ms, 2000 plus a remainder
  // of 0 to 2000.
  milliseconds delay =
      backOff / 2 + milliseconds(RandomBelowInt64Max() % (backOff.count() / 2 + 1));
  if (retryAfter) {
    if (*retryAfter > policy_.LongestRetryAfter || *retryAfter > left) return std::nullopt;
    delay = std::max<milliseconds>(delay, *retryAfter);
  }
  ++waits_;
  // The delay is never longer than the budget left.
  return std::min(delay, left);
}

std::string WaitingText(std::chrono::milliseconds delay, int attempt) {
  const long long seconds = (delay.count() + 999) / 1000;
  return "Waiting for the server \u2014 retrying in " + std::to_string(seconds) + " s (attempt " +
         std::to_string(attempt) + ")";
}

}  // namespace jorv
