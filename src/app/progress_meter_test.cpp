/*
 * Checks the text forms of byte counts and durations, and the progress meter that uses them. Most
 * meter tests build their times from a default time point, so rates and times left follow only
 * from the steps given. Update takes the position, the total, the bytes received in this run and
 * the time.
 */
#include "app/progress_meter.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

using namespace std::chrono_literals;

// Below a hundred of a unit the text keeps one decimal, and rounding can move a value up a unit.
// 999.6 B rounds to 1000 and shows as "1.0 kB". 99.96 MB rounds to 100.0 and so loses its decimal.
// 3e15 B is expected as "3000 TB", with no larger unit.
TEST(ByteCountText, DecimalUnitsOneDecimalBelowHundred) {
  const struct {
    double bytes;
    const char* expected;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {999.6, "1.0 kB"},
      {8100, "8.1 kB"},
      {45'200'000, "45.2 MB"},
      {99'940'000, "99.9 MB"},
      {99'960'000, "100 MB"},
      {120'000'000, "120 MB"},
      {1'500'000'000, "1.5 GB"},
      {3e15, "3000 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountText(c.bytes), c.expected) << c.bytes;
}

TEST(DurationText, WholeSecondsRoundedUp) {
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "0 s"},    {0.2, "1 s"},       {8.01, "9 s"}, {59, "59 s"},
      {60, "1 min"}, {125, "2 min 5 s"}, {3600, "1 h"}, {3900.5, "1 h 5 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds), c.expected) << c.seconds;
}

TEST(TProgressMeter, TellsDoneOfTotalThenRateAndTimeLeft) {
  const TProgressMeter::Clock::time_point start{};
  TProgressMeter meter;
  EXPECT_FALSE(meter.Moving());
  meter.Update(0, 120'000'000, 0, start);
  EXPECT_FALSE(meter.Moving()) << "nothing done yet";
  // Only half a second has passed here, so Text below shows the position with no rate.
  meter.Update(8'100'000, 120'000'000, 8'100'000, start + 500ms);
  EXPECT_TRUE(meter.Moving());
  EXPECT_EQ(meter.Text(), "8.1 MB of 120 MB") << "no rate before a second has passed";
  meter.Update(45'200'000, 120'000'000, 45'200'000, start + 5s);
  // 45.2 MB in 5 s: 9.04 MB/s; 74.8 MB left: 8.3 s, shown as 9 s.
  EXPECT_EQ(meter.Text(), "45.2 MB of 120 MB, 9.0 MB/s, 9 s left");
  meter.Update(120'000'000, 120'000'000, 120'000'000, start + 10s);
  EXPECT_FALSE(meter.Moving()) << "complete";
}

TEST(TProgressMeter, TheRateFollowsTheLastSecondsAndAStallShowsNoTimeLeft) {
  const TProgressMeter::Clock::time_point start{};
  TProgressMeter meter;
  // 1 MB/s for 20 s, then 4 MB/s.
  for (int second = 0; second <= 20; ++second) {
    // The third argument equals the position: every byte counts as received in this run.
    meter.Update(second * 1'000'000LL, 1'000'000'000, second * 1'000'000LL,
                 start + std::chrono::seconds(second));
  }
  // 980 MB are left at 1 MB/s, which is 980 s and shows as "16 min 20 s".
  EXPECT_EQ(meter.Text(), "20.0 MB of 1.0 GB, 1.0 MB/s, 16 min 20 s left");
  for (int second = 21; second <= 30; ++second) {
    meter.Update(20'000'000 + (second - 20) * 4'000'000LL, 1'000'000'000,
                 20'000'000 + (second - 20) * 4'000'000LL, start + std::chrono::seconds(second));
  }
  // The rate shows exactly 4.0 MB/s, so the 1 MB/s seconds no longer count. 940 MB left at 4 MB/s
  // is 235 s, shown as "3 min 55 s".
  EXPECT_EQ(meter.Text(), "60.0 MB of 1.0 GB, 4.0 MB/s, 3 min 55 s left");
  for (int second = 31; second <= 40; ++second) {
    meter.Update(60'000'000, 1'000'000'000, 60'000'000, start + std::chrono::seconds(second));
  }
  // After ten seconds with no new bytes the rate is "0 B/s", and no time left is shown.
  EXPECT_EQ(meter.Text(), "60.0 MB of 1.0 GB, 0 B/s");
}

TEST(TProgressMeter, APositionGoingBackOrAResetStartsAfresh) {
  const TProgressMeter::Clock::time_point start{};
  TProgressMeter meter;
  meter.Update(5'000, 10'000, 5'000, start);
  meter.Update(8'000, 10'000, 8'000, start + 2s);
  // The position falls from 8 kB to 1 kB. The rate starts again, so there is no rate even three
  // seconds after the start.
  meter.Update(1'000, 10'000, 1'000, start + 3s);
  EXPECT_EQ(meter.Text(), "1.0 kB of 10.0 kB");
  meter.Reset();
  EXPECT_FALSE(meter.Moving());
  EXPECT_EQ(meter.Text(), "0 B of 0 B");
}

// Bytes resumed from an earlier run move the position, never the rate.
TEST(TProgressMeter, OnlyBytesReceivedNowMakeTheRate) {
  using namespace std::chrono_literals;
  TProgressMeter meter;
  const auto start = TProgressMeter::Clock::now();
  meter.Update(0, 200'000'000, 0, start);
  // The position jumps by 98.5 MB while the received count stays 0, so none of it counts toward
  // the rate.
  meter.Update(98'500'000, 200'000'000, 0, start);  // a part resumed at 98.5 MB
  meter.Update(123'500'000, 200'000'000, 25'000'000, start + 1s);
  // 25 MB received in 1 s gives 25.0 MB/s. 76.5 MB left takes 3.06 s, shown as "4 s". 123.5 MB is
  // above a hundred, so it rounds to "124 MB".
  EXPECT_EQ(meter.Text(), "124 MB of 200 MB, 25.0 MB/s, 4 s left");
}

}  // namespace
}  // namespace jorv
