#include "media/audio/output_clock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonvale::media::audio {

OutputClock::OutputClock(std::uint32_t sample_rate)
    : nominal_period_ns_(1e9 / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1))),
      period_ns_(nominal_period_ns_) {}

OutputTimestamp OutputClock::stamp(std::chrono::nanoseconds callback,
                                   std::optional<std::chrono::nanoseconds> heard_in,
                                   std::uint32_t frames) {
  if (!started_) {
    started_ = true;
    origin_ns_ = callback.count();
    next_ns_ = 0.0;
  }
  const double now = static_cast<double>(callback.count() - origin_ns_);
  // Until the device's first reading, a buffer counts as heard once it is written.
  if (!anchored_) next_ns_ = std::max(next_ns_, now);
  if (heard_in) {
    const double reading = now + static_cast<double>(std::max<std::int64_t>(heard_in->count(), 0));
    const double error = reading - next_ns_;
    if (!anchored_ || !(std::abs(error) <= static_cast<double>(kStepNs))) {
      next_ns_ = reading;
      anchored_ = true;
      ++steps_;
    } else if (frames > 0) {
      // Second-order loop: the instant moves by b of the error, the frame period by c of it
      // spread over the buffer; w is the loop bandwidth over one buffer's duration.
      const double w =
          2.0 * std::numbers::pi * kBandwidthHz * (static_cast<double>(frames) * period_ns_ * 1e-9);
      next_ns_ += std::numbers::sqrt2 * w * error;
      period_ns_ += w * w * error / static_cast<double>(frames);
      if (!(std::abs(period_ns_ / nominal_period_ns_ - 1.0) <= kMaxRateError)) {
        period_ns_ = nominal_period_ns_;
        next_ns_ = reading;
        ++steps_;
      }
    }
  }
  OutputTimestamp ts;
  ts.callback = callback;
  ts.playback = std::chrono::nanoseconds(origin_ns_ + std::llround(next_ns_));
  ts.device_rate = 1e9 / period_ns_;
  next_ns_ += static_cast<double>(frames) * period_ns_;
  return ts;
}

}  // namespace sonvale::media::audio
