#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "common/byte_count.h"

namespace jorv {

// What a run's byte progress means to a user: how much of the total is done,
// at what rate, and how long the rest will take, from the positions seen over
// the last few seconds. Main thread only.
class TProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // A new position and maximum, as the run reports them, and received, the part of
  // position that arrived over the network in this run: only it makes the rate, so
  // bytes resumed from an earlier run or read from disk never inflate it. A count
  // that goes back starts the measurement afresh.
  void Update(std::int64_t position, std::int64_t maximum, std::int64_t received,
              Clock::time_point now);
  // Forgets every position seen, as for a new run.
  void Reset();

  // Between the first byte and the last: worth telling.
  bool Moving() const { return position_ > 0 && position_ < maximum_; }

  // "45.2 MB of 120 MB, 8.1 MB/s, 9 s left"; the rate and the time left only once
  // a second of progress has been seen, the time left only while bytes arrive.
  std::string Text() const;

 private:
  struct Sample {
    std::int64_t Received;
    Clock::time_point Time;
  };
  std::deque<Sample> samples_;
  std::int64_t position_ = 0;
  std::int64_t received_ = 0;
  std::int64_t maximum_ = 0;
};

// "9 s", "2 min 5 s", "1 h 5 min", rounded up to whole seconds.
std::string DurationText(double seconds);

}  // namespace jorv
