#pragma once

#include <chrono>
#include <functional>

namespace jorv::test {

// Runs the main-thread queue (queued calls and synchronous requests) until
// condition holds or timeout passes; returns whether the condition holds.
// An exception leaving a queued call propagates to the test.
bool DrainUntil(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the queue for a while even though nothing is expected, to show that
// nothing arrives.
void DrainFor(std::chrono::milliseconds duration);

}  // namespace jorv::test
