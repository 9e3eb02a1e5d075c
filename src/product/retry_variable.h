#pragma once

namespace jorv {

// The environment variable that sets, in seconds, how long the launcher waits out a
// server's transient faults ("0": no retries); "--retry-for=SECONDS" does the same.
inline constexpr const char* kRetryBudgetVariable = "JORV_LAUNCHER_RETRY_SECONDS";

}  // namespace jorv
