/*
 * Unit tests for the fetch retry policy. They cover parsing a budget given in seconds, and the
 * process policy's budget, taken from the environment variable or given outright. They also check
 * which HTTP failures count as transient, the schedule's jittered and capped delays, the schedule
 * ending once the budget is spent, Retry-After bounds, and the text shown while waiting.
 */
#include "fetch/retry_policy.h"

#include <gtest/gtest.h>

#include <thread>

namespace jorv {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryBudget, SecondsOrNothing) {
  struct Case {
    const char* text;
    long long expectedMs;  // -1: refused
  };
  // Fractions scale to milliseconds, so "2.5" gives 2500. Empty text, a negative number, exponent
  // notation, a unit suffix and "nan" are each refused.
  const Case cases[] = {{"60", 60000}, {"0", 0},    {"2.5", 2500}, {"", -1},
                        {"-1", -1},    {"1e9", -1}, {"10s", -1},   {"nan", -1}};
  for (const Case& c : cases) {
    const auto budget = ParseRetryBudget(c.text);
    EXPECT_EQ(budget ? budget->count() : -1, c.expectedMs) << c.text;
  }
}

// The variable is process-wide state, so each test unsets it before ending; later tests then see
// the 60 s default.
TEST(ProcessRetryPolicy, TheEnvironmentSetsTheBudget) {
  ::setenv(kRetryBudgetVariable, "7", 1);
  EXPECT_EQ(ProcessRetryPolicy().Budget, 7s);
  ::setenv(kRetryBudgetVariable, "soon", 1);
  EXPECT_EQ(ProcessRetryPolicy().Budget, 60s) << "a value that is no number is ignored";
  ::unsetenv(kRetryBudgetVariable);
  EXPECT_EQ(ProcessRetryPolicy().Budget, 60s);
}

TEST(ProcessRetryPolicy, AGivenBudgetWinsOverTheEnvironment) {
  ::setenv(kRetryBudgetVariable, "7", 1);
  // An explicit budget wins even when it is zero, so 0s is not taken as "no budget given".
  EXPECT_EQ(ProcessRetryPolicy(20s).Budget, 20s);
  EXPECT_EQ(ProcessRetryPolicy(0s).Budget, 0s);
  ::unsetenv(kRetryBudgetVariable);
}

TEST(IsTransientFault, WhatAnotherAttemptMayNotMeet) {
  struct Case {
    THttpFailure failure;
    long status;
    bool expected;
  };
  // Connection faults, time-outs, 5xx, 429 and 408 are worth another attempt; 404, 403, TLS
  // failures and oversized bodies are not.
  const Case cases[] = {
      {THttpFailure::hfConnection, 0, true}, {THttpFailure::hfTimeout, 0, true},
      {THttpFailure::hfStatus, 503, true},   {THttpFailure::hfStatus, 500, true},
      {THttpFailure::hfStatus, 429, true},   {THttpFailure::hfStatus, 408, true},
      {THttpFailure::hfStatus, 404, false},  {THttpFailure::hfStatus, 403, false},
      {THttpFailure::hfTls, 0, false},       {THttpFailure::hfTooLarge, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientFault(EHTTPClient("x", c.failure, c.status)), c.expected) << c.status;
  }
}

TEST(TRetrySchedule, GrowsWithJitterAndEndsWithTheBudget) {
  // With a 100 ms cap the back-off doubles once, from 40 to 80, and then stays at 100.
  const TRetryPolicy policy{.Budget = 400ms, .FirstDelay = 40ms, .LongestDelay = 100ms};
  TRetrySchedule schedule(policy);
  // Each wait lies between half of its back-off and all of it: 40, 80, then 100 at most.
  const std::chrono::milliseconds backOffs[] = {40ms, 80ms, 100ms, 100ms};
  std::chrono::milliseconds waited{0};
  for (const auto backOff : backOffs) {
    const auto delay = schedule.NextDelay();
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, backOff / 2);
    EXPECT_LE(*delay, backOff);
    waited += *delay;
    // The test sleeps each delay for real, so the budget has actually elapsed by the final check.
    std::this_thread::sleep_for(*delay);
  }
  // After four delays the schedule reports attempt 5.
  EXPECT_EQ(schedule.Attempt(), 5);
  // Sleeping the rest of the 400 ms budget plus a 10 ms margin makes sure the budget has passed,
  // whatever the jitter chose.
  std::this_thread::sleep_for(policy.Budget - waited + 10ms);
  EXPECT_FALSE(schedule.NextDelay()) << "the budget is spent";
}

TEST(TRetrySchedule, RetryAfterIsHonouredWithinBounds) {
  const TRetryPolicy policy{.Budget = 10s, .FirstDelay = 10ms, .LongestRetryAfter = 5s};
  TRetrySchedule schedule(policy);
  // A Retry-After within its bound is used exactly, with no jitter applied.
  EXPECT_EQ(schedule.NextDelay(2s), 2s);
  // 6 s exceeds the 5 s LongestRetryAfter, so the schedule gives up instead of clamping the wait.
  EXPECT_FALSE(schedule.NextDelay(6s)) << "longer than allowed";
  TRetrySchedule none(TRetryPolicy{.Budget = 0ms});
  EXPECT_FALSE(none.NextDelay()) << "no budget, no retry";
}

TEST(WaitingText, RoundsUpToWholeSeconds) {
  // 7200 ms rounds up to 8 whole seconds; zero stays 0.
  EXPECT_EQ(WaitingText(7200ms, 3), "Waiting for the server \u2014 retrying in 8 s (attempt 3)");
  EXPECT_EQ(WaitingText(0ms, 2), "Waiting for the server \u2014 retrying in 0 s (attempt 2)");
}

}  // namespace
}  // namespace jorv
