#include "media/clock/timer_clock_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric.h"

namespace sonvale::media {
namespace {

// Keeps k values starting at s of the sorted offsets: with five or fewer the largest is dropped (a
// single value is kept); from six on the middle half, one more dropped from the top than from the
// bottom when the split is uneven. The sum is exact; the mean truncates toward zero and, being a
// mean of 64-bit values, fits 64 bits.
std::int64_t trimmed_mean(std::vector<std::int64_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  const std::size_t n = offsets.size();
  const std::size_t k = n >= 6 ? n / 2 : std::max<std::size_t>(n - 1, 1);
  const std::size_t s = (n - k) / 2;
  Int128 sum = 0;
  for (std::size_t i = s; i < s + k; ++i) sum += offsets[i];
  return static_cast<std::int64_t>(sum / static_cast<Int128>(k));
}

}  // namespace

std::optional<ClockEstimate> TimerClockEstimator::observe_round(
    std::span<const TimerSample> round) {
  if (round.empty()) return std::nullopt;

  for (const TimerSample& sample : round) {
    if (sample_window_.size() >= kSampleWindow) sample_window_.pop_front();
    sample_window_.push_back(sample);
  }
  std::int64_t fastest = sample_window_.front().round_trip_us;
  for (const TimerSample& sample : sample_window_) {
    fastest = std::min(fastest, sample.round_trip_us);
  }
  std::vector<std::int64_t> offsets;
  offsets.reserve(sample_window_.size());
  for (const TimerSample& sample : sample_window_) {
    if (sample.round_trip_us == fastest) offsets.push_back(sample.offset_us);
  }
  const std::int64_t filtered = trimmed_mean(std::move(offsets));

  // The first of the round's samples with the smallest round trip.
  const TimerSample* best = &round.front();
  for (const TimerSample& sample : round) {
    if (sample.round_trip_us < best->round_trip_us) best = &sample;
  }

  fit_history_.push_back(ClockFitPoint{best->local_mid_us, filtered, fastest});
  while (fit_history_.size() > kFitHistory) fit_history_.pop_front();

  const ClockFitPoint& newest = fit_history_.back();
  const std::size_t m = fit_history_.size();
  const std::int64_t span = sat_sub(newest.local_us, fit_history_.front().local_us);

  double offset = static_cast<double>(newest.offset_us);
  double rate = 1.0;
  if (m >= kMinFitPoints && span >= kMinFitSpanUs) {
    // Least squares with x measured from the newest point, so a line's value at x = 0 is the
    // offset at the anchor.
    const auto x_of = [&](const ClockFitPoint& p) {
      return static_cast<double>(sat_sub(p.local_us, newest.local_us));
    };
    const double count = static_cast<double>(m);
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const ClockFitPoint& p : fit_history_) {
      sum_x += x_of(p);
      sum_y += static_cast<double>(p.offset_us);
    }
    const double mean_x = sum_x / count;
    const double mean_y = sum_y / count;
    double sxx = 0.0;
    double sxy = 0.0;
    for (const ClockFitPoint& p : fit_history_) {
      const double dx = x_of(p) - mean_x;
      const double dy = static_cast<double>(p.offset_us) - mean_y;
      sxx += dx * dx;
      sxy += dx * dy;
    }
    if (std::isfinite(sxx) && sxx > std::numeric_limits<double>::epsilon()) {
      const double slope = std::clamp(sxy / sxx, -kMaxSlope, kMaxSlope);
      // The line of that slope through the centroid of the fastest points.
      std::vector<std::int64_t> round_trips;
      round_trips.reserve(m);
      for (const ClockFitPoint& p : fit_history_) round_trips.push_back(p.round_trip_us);
      const std::size_t share = (m + kFastestShare - 1) / kFastestShare;
      std::nth_element(round_trips.begin(),
                       round_trips.begin() + static_cast<std::ptrdiff_t>(share - 1),
                       round_trips.end());
      const std::int64_t admitted = round_trips[share - 1];
      double fast_x = 0.0;
      double fast_y = 0.0;
      double fast_count = 0.0;
      for (const ClockFitPoint& p : fit_history_) {
        if (p.round_trip_us > admitted) continue;
        fast_x += x_of(p);
        fast_y += static_cast<double>(p.offset_us);
        fast_count += 1.0;
      }
      offset = fast_y / fast_count - fast_x / fast_count * slope;
      rate = 1.0 + slope;
    }
  }

  return ClockEstimate{
      .anchor_local_us = newest.local_us,
      .offset_us = offset,
      .rate = rate,
      .round_trip_us = best->round_trip_us,
      .filtered_samples = sample_window_.size(),
      .fit_history_samples = m,
  };
}

}  // namespace sonvale::media
