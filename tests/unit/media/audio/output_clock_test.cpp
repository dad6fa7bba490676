#include "media/audio/output_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonvale::media::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kStart = 1000s;
constexpr double kBufferNs = 512 * 1e9 / 48000.0;

// One buffer of 512 frames called at `callback` (ns after kStart) with the device's reading.
OutputTimestamp stamp(OutputClock& clock, double callback,
                      std::optional<std::chrono::nanoseconds> heard_in) {
  return clock.stamp(kStart + std::chrono::nanoseconds(std::llround(callback)), heard_in, 512);
}
double playback(const OutputTimestamp& ts) {
  return static_cast<double>((ts.playback - kStart).count());
}

TEST(OutputClockTest, WithoutReadingsBuffersCountAsHeardOnceWrittenOneAfterAnother) {
  OutputClock clock(48000);
  EXPECT_EQ(playback(stamp(clock, 0.0, std::nullopt)), 0.0);
  // A burst: the second buffer follows the first, whenever it is called.
  EXPECT_NEAR(playback(stamp(clock, 50'000.0, std::nullopt)), kBufferNs, 1.0);
  // Called after the buffers before it ran out: heard from the call on.
  const auto late = stamp(clock, 100'000'000.0, std::nullopt);
  EXPECT_EQ(playback(late), 100'000'000.0);
  EXPECT_EQ(late.device_rate, 48000.0);
  EXPECT_EQ(clock.steps(), 0u);
}

struct ReadingCase {
  const char* name;
  double second_reading_off_ns;  // the second buffer's reading against the first one's chain
  bool step;
};

class OutputClockReadingTest : public ::testing::TestWithParam<ReadingCase> {};

// The first reading is taken whole; after it, a reading near the chain of buffers moves the
// instant by a small share of its error, one more than 10 ms away is a step and is taken whole.
TEST_P(OutputClockReadingTest, ReadingsNearTheChainAreSmoothedStepsAreTaken) {
  const auto& c = GetParam();
  OutputClock clock(48000);
  const auto first = stamp(clock, 0.0, 40ms);
  EXPECT_EQ(playback(first), 40e6);
  const double reading = 40e6 + kBufferNs + c.second_reading_off_ns;
  const auto second =
      stamp(clock, 20'000.0, std::chrono::nanoseconds(std::llround(reading - 20'000.0)));
  if (c.step) {
    EXPECT_NEAR(playback(second), reading, 1.0);
  } else {
    const double moved = playback(second) - (40e6 + kBufferNs);
    EXPECT_GT(moved * c.second_reading_off_ns, 0.0) << "towards the reading";
    EXPECT_LT(std::abs(moved), std::abs(c.second_reading_off_ns) * 0.05 + 1.0);
  }
  EXPECT_EQ(clock.steps(), c.step ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, OutputClockReadingTest,
    ::testing::Values(ReadingCase{"HalfAMillisecondLate", 500'000.0, false},
                      ReadingCase{"TenMillisecondsEarly", -10'000'000.0, false},
                      ReadingCase{"JustOverTenMillisecondsLate", 10'001'000.0, true},
                      ReadingCase{"HundredMillisecondsLate", 100'000'000.0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A device 100 ppm fast whose readings are exact: the loop finds its rate within ten seconds and
// its instants then run one buffer of the device's apart.
TEST(OutputClockTest, FindsTheRateOfADeviceThatRunsFast) {
  OutputClock clock(48000);
  const double rate = 48000.0 * 1.0001;
  const double device_buffer_ns = 512 * 1e9 / rate;
  OutputTimestamp ts;
  for (int k = 0; k < 2000; ++k) {  // 21 s
    const double callback = k * kBufferNs;
    const double heard = 30e6 + k * device_buffer_ns;
    ts = stamp(clock, callback, std::chrono::nanoseconds(std::llround(heard - callback)));
    if (k >= 1000) {
      EXPECT_NEAR(playback(ts), heard, 2'000.0) << "buffer " << k;
    }
  }
  EXPECT_NEAR(ts.device_rate, rate, 0.5);
  EXPECT_EQ(clock.steps(), 1u);
}

TEST(OutputClockTest, NegativeReadingMeansHeardAtOnce) {
  OutputClock clock(48000);
  EXPECT_EQ(playback(stamp(clock, 5'000.0, -3ms)), 5'000.0);
}

}  // namespace
}  // namespace sonvale::media::audio
