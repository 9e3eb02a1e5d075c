#pragma once

#include <cstdlib>

#include "product/retry_variable.h"

namespace jorv::test {

// Included by a test program whose tests meet servers that are down or failing:
// the launcher's workers, in the test and in the programs it starts, give up at the
// first transient fault instead of waiting out the default budget of a minute. A
// variable already set, or set by a test itself, wins.
inline const bool kNoRetriesByDefault = [] {
  ::setenv(kRetryBudgetVariable, "0", 0);
  return true;
}();

}  // namespace jorv::test
