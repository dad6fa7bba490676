// Real output through libpulse: a PulseAudio server of this test alone, with a null sink whose
// monitor `parec` records. Skips only when no PulseAudio server can be started here.
#include "media/audio/pulse_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"

namespace sonvale::media::audio {
namespace {

using namespace std::chrono_literals;
using testing::kPulseSinkDescription;

class PulseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "no PulseAudio server could be started here";
  }
  testing::PulseServer server_;
};

TEST_F(PulseHostTest, ListsTheServersSinksByDescription) {
  EXPECT_TRUE(pulse_server_answers());
  auto host = make_pulse_host(system_clock());
  EXPECT_EQ(host->name(), "pulse");
  auto listed = host->devices();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*(*listed)[0]->id(), kPulseSinkDescription);
  EXPECT_EQ(*(*listed)[0]->name(), kPulseSinkDescription);
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->name(), kPulseSinkDescription);
  EXPECT_TRUE(device->supports_output());
  const auto defaults = device->default_output_config();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->channels, 2);
  EXPECT_EQ(defaults->sample_rate, 48000u);
  auto ranges = device->supported_output_configs();
  ASSERT_TRUE(ranges);
  for (SampleFormat f : {SampleFormat::kF32, SampleFormat::kI16}) {
    EXPECT_TRUE(std::any_of(ranges->begin(), ranges->end(), [&](const SupportedOutputRange& r) {
      return r.format == f && r.channels == 2 && r.min_sample_rate <= 48000 &&
             r.max_sample_rate >= 48000;
    })) << sample_format_text(f);
  }
}

TEST(PulseHostWithoutServerTest, NoServerAnswersAndNothingIsListed) {
  // Pointed at a socket that is not there; the variable is restored for the tests after this one.
  struct PointedNowhere {
    PointedNowhere() {
      if (const char* v = std::getenv("PULSE_SERVER")) saved = v;
      setenv("PULSE_SERVER", "unix:/nonexistent/sonvale-no-server", 1);
    }
    ~PointedNowhere() {
      if (saved) {
        setenv("PULSE_SERVER", saved->c_str(), 1);
      } else {
        unsetenv("PULSE_SERVER");
      }
    }
    std::optional<std::string> saved;
  } pointed_nowhere;
  EXPECT_FALSE(pulse_server_answers());
  auto host = make_pulse_host(system_clock());
  EXPECT_FALSE(host->devices());
  EXPECT_FALSE(host->default_output_device());
}

// A tone written as unsigned 16-bit samples (the server takes signed ones, so each sample's top
// bit is flipped) is heard, and every buffer is stamped with the instant the server will play it:
// one buffer after the one before at the device's rate, whenever the server asked for it, and
// (the median buffer) later than the call by the server's latency, not by the buffer alone.
TEST_F(PulseHostTest, ToneIsHeardAndEachBufferStampedWhenTheServerPlaysIt) {
  testing::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  auto host = make_pulse_host(system_clock());
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  struct Stamps {
    std::mutex mu;
    std::vector<OutputTimestamp> all;
    std::vector<std::size_t> frames;
  };
  auto stamps = std::make_shared<Stamps>();
  auto phase = std::make_shared<double>(0.0);
  auto stream = device->build_output_stream_u16(
      StreamConfig{2, 48000, SampleFormat::kU16},
      [stamps, phase](std::span<std::uint16_t> b, const OutputTimestamp& ts) {
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
          const float v = 0.5f * static_cast<float>(std::sin(*phase));
          *phase += 2.0 * std::numbers::pi * 880.0 / 48000.0;
          b[i] = b[i + 1] = static_cast<std::uint16_t>(32768.0f + v * 32767.0f);
        }
        std::lock_guard l(stamps->mu);
        stamps->all.push_back(ts);
        stamps->frames.push_back(b.size() / 2);
      },
      nullptr);
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE((*stream)->play());
  const auto recorded = recorder.wait_for_signal(0.1f, 48000, 20s);
  stream = fail(Error::msg("stopped"));
  recorder.stop();
  ASSERT_FALSE(recorded.empty());
  EXPECT_NEAR(testing::dominant_frequency(recorded), 880.0, 1.0);

  std::lock_guard l(stamps->mu);
  // The second half of the buffers, well after the server's start (a sink that was idle may begin
  // with a long latency and then shorten it: a step). A busy machine may hold the writing thread
  // up until the stream runs dry, a real step of more than a millisecond; between steps, the
  // instants run one buffer apart.
  const std::size_t n = stamps->all.size();
  ASSERT_GT(n, 80u);
  std::size_t steps = 0;
  std::vector<std::chrono::nanoseconds> aheads;
  for (std::size_t k = n / 2; k < n; ++k) {
    const auto& ts = stamps->all[k];
    const double apart = static_cast<double>((ts.playback - stamps->all[k - 1].playback).count());
    const double buffer_ns = static_cast<double>(stamps->frames[k - 1]) * 1e9 / ts.device_rate;
    if (std::abs(apart - buffer_ns) > 1e6) {
      ++steps;
      continue;
    }
    EXPECT_NEAR(apart, buffer_ns, 50'000.0) << "buffer " << k;
    // A few seconds into a stream the loop's rate still carries the readings' jitter: on a
    // machine loaded to the full (sanitizer builds, every test at once) about 1100 ppm was seen.
    // A rate read in the wrong unit or from the wrong clock is off by far more.
    EXPECT_NEAR(ts.device_rate, 48000.0, 48000.0 * 0.005) << "buffer " << k;
    aheads.push_back(ts.playback - ts.callback);
  }
  EXPECT_LE(steps, 3u);
  ASSERT_FALSE(aheads.empty());
  std::nth_element(aheads.begin(), aheads.begin() + static_cast<std::ptrdiff_t>(aheads.size() / 2),
                   aheads.end());
  const auto ahead = aheads[aheads.size() / 2];
  EXPECT_GT(ahead, 20ms);
  EXPECT_LT(ahead, 400ms);
}

}  // namespace
}  // namespace sonvale::media::audio
