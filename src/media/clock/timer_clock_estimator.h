#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "media/clock/presentation_clock.h"

namespace sonvale::media {

// One accepted timer exchange. Times are local microseconds as the presentation clock counts them.
struct TimerSample {
  std::int64_t local_mid_us = 0;   // half way between sending the request and reading the reply
  std::int64_t offset_us = 0;      // measured server time minus local time
  std::int64_t round_trip_us = 0;  // round trip less the time the server held the request

  friend bool operator==(const TimerSample&, const TimerSample&) = default;
};

// One point of the rate fit: a round's filtered offset at the local time of its best sample, and
// the round trip of the exchanges that carried that offset (the window's fastest).
struct ClockFitPoint {
  std::int64_t local_us = 0;
  std::int64_t offset_us = 0;
  std::int64_t round_trip_us = 0;

  friend bool operator==(const ClockFitPoint&, const ClockFitPoint&) = default;
};

// Turns rounds of timer samples into estimates of the server clock against the local clock. An
// exchange's offset is off by half the difference of its two one-way delays, and only a slow
// exchange can make that large (a reply held up by 5 ms on its way back reads the server 2.5 ms
// behind), so the fastest exchanges carry the offset, as in NTP's clock filter (RFC 5905): each
// round's point is the trimmed mean of the offsets of the latest samples that share the smallest
// round trip. Once the history of points is long enough in count and in time, a least-squares line
// over it gives the rate, and the offset is that line moved onto the history's fastest eighth of
// points: the points of slower rounds pull the line's level back by half their extra delay, but
// not its slope. Owned by one clock synchronisation thread; not thread-safe. Does no I/O and reads
// no clock.
class TimerClockEstimator {
 public:
  static constexpr std::size_t kSampleWindow = 10;
  static constexpr std::size_t kFitHistory = 32;
  // The fit is used only with at least this many points spanning at least this long.
  static constexpr std::size_t kMinFitPoints = 20;
  static constexpr std::int64_t kMinFitSpanUs = 5'000'000;
  // Fitted slopes are clamped to ±500 ppm.
  static constexpr double kMaxSlope = 0.0005;
  // The fitted line is levelled on the points whose round trip is among the fastest
  // 1 / kFastestShare of the history (all points that tie with the slowest of them included).
  static constexpr std::size_t kFastestShare = 8;

  TimerClockEstimator() = default;

  // Adds one round's samples (in the order they were taken) and returns the new estimate. A round
  // without samples changes nothing and yields no estimate.
  std::optional<ClockEstimate> observe_round(std::span<const TimerSample> round);

  const std::deque<TimerSample>& sample_window() const { return sample_window_; }
  const std::deque<ClockFitPoint>& fit_history() const { return fit_history_; }

 private:
  std::deque<TimerSample> sample_window_;
  std::deque<ClockFitPoint> fit_history_;
};

}  // namespace sonvale::media
