#include "app/progress_meter.h"

#include <cmath>
#include <cstdio>

namespace jorv {

namespace {

// The rate is measured over this much of the recent past, so it follows a change
// of speed within seconds without jumping at every report.
constexpr std::chrono::seconds kRateWindow{5};
// Less than this much time seen gives no rate yet.
constexpr std::chrono::seconds kFirstRateAfter{1};

}  // namespace

std::string DurationText(double seconds) {
  const long long whole = static_cast<long long>(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    const long long rest = whole % 60;
    return std::to_string(whole / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
  }
  const long long minutes = whole % 3600 / 60;
  return std::to_string(whole / 3600) + " h" +
         (minutes ? " " + std::to_string(minutes) + " min" : "");
}

void TProgressMeter::Update(std::int64_t position, std::int64_t maximum, std::int64_t received,
                            Clock::time_point now) {
  if (position < position_ || received < received_) samples_.clear();
  position_ = position;
  maximum_ = maximum;
  received_ = received;
  samples_.push_back({received, now});
  // Keep one sample at or before the window's start, so the rate spans the whole window.
  while (samples_.size() > 2 && now - samples_[1].Time >= kRateWindow) samples_.pop_front();
}

void TProgressMeter::Reset() {
  samples_.clear();
  position_ = 0;
  maximum_ = 0;
  received_ = 0;
}

std::string TProgressMeter::Text() const {
  std::string text = ByteCountText(static_cast<double>(position_)) + " of " +
                     ByteCountText(static_cast<double>(maximum_));
  if (samples_.size() < 2) return text;
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  const std::chrono::duration<double> span = newest.Time - oldest.Time;
  if (span < kFirstRateAfter) return text;
  const double rate = static_cast<double>(newest.Received - oldest.Received) / span.count();
  text += ", " + ByteCountText(rate) + "/s";
  if (rate > 0 && position_ < maximum_) {
    text += ", " + DurationText(static_cast<double>(maximum_ - position_) / rate) + " left";
  }
  return text;
}

}  // namespace jorv
