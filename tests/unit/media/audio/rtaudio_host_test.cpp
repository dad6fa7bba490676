// Real output through RtAudio: a PulseAudio server of this test alone, with a null sink whose
// monitor `parec` records. Skips only when no PulseAudio server can be started here.
#include "media/audio/rtaudio_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "media/output/native_output.h"
#include "support/fake_clock.h"
#include "support/media_records.h"
#include "support/pulse_server.h"
#include "support/recording_sink.h"

// libpulse keeps a few small allocations of its device queries (made through RtAudio or the
// PulseAudio host) until the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }
// libpulse hands its mainloop's mutex to its own thread through memory the race detector does not
// see (the library is not instrumented); reports from inside it are not about this code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\nrace:libpulse.so\nrace:libpulse-simple.so\n";
}

namespace sonvale::media {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSinkDescription = testing::kPulseSinkDescription;
using testing::MonitorRecorder;
using testing::PulseServer;

using testing::dominant_frequency;

class RtAudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "no PulseAudio server could be started here";
  }
  PulseServer server_;
};

TEST_F(RtAudioOutputTest, HostListsTheNullSinkAsTheDefaultOutput) {
  auto host = audio::make_rtaudio_host(system_clock());
  EXPECT_EQ(host->name(), "pulse");
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->name(), kSinkDescription);
  EXPECT_TRUE(device->supports_output());
  auto ranges = device->supported_output_configs();
  ASSERT_TRUE(ranges);
  bool has_48k_f32_stereo = false;
  for (const auto& r : *ranges) {
    has_48k_f32_stereo |= r.channels == 2 && r.min_sample_rate <= 48000 &&
                          r.max_sample_rate >= 48000 && r.format == audio::SampleFormat::kF32;
  }
  EXPECT_TRUE(has_48k_f32_stereo);
}

TEST_F(RtAudioOutputTest, QueuedToneIsHeardOnTheDefaultOutput) {
  MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  testing::RecordingSink sink;
  auto telemetry = ZeDidiLatencyTelemetry::create();
  auto out = open_native_output(
      *MediaConfig::resolve(NativeOutputChoice{}, system_clock()), "pulse:" + std::string(kSinkDescription),
      testing::session_shared(sink.sink(), system_clock(), telemetry));
  ASSERT_TRUE(out) << out.error().to_string();
  const auto ready = sink.named("audio_output_ready").at(0);
  EXPECT_EQ(ready["device_id"], "pulse:" + std::string(kSinkDescription));
  EXPECT_EQ(ready["sample_rate"], 48000);
  EXPECT_TRUE(sink.named("warning").empty());

  // The media reader's part: a 1234 Hz tone decoded in 1024-frame chunks at the real rate.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    double phase = 0.0;
    const double w = 2.0 * std::numbers::pi * 1234.0 / 48000.0;
    std::vector<float> chunk(2048);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; feeding.load(); ++k) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1024 * 1000000 / 48000));
      for (std::size_t i = 0; i < 1024; ++i) {
        chunk[2 * i] = chunk[2 * i + 1] = 0.5f * static_cast<float>(std::sin(phase));
        phase += w;
      }
      std::lock_guard l(out->queue->mutex());
      out->queue->push_samples(chunk, std::nullopt);
      telemetry->queued_frames.store(out->queue->queued_frames(), std::memory_order_release);
    }
  });
  // A whole second of the tone: a scheduling hiccup of the sound server on a loaded machine
  // shifts the phase once, and over a longer window it moves the peak less.
  const auto recorded = recorder.wait_for_signal(0.1f, 48000, 20s);
  feeding.store(false);
  feeder.join();
  out = fail(Error::msg("stopped"));
  recorder.stop();
  ASSERT_FALSE(recorded.empty()) << "the tone never reached the sink";
  // Buffer-window pacing may read up to 0.25 % fast or slow: 3.1 Hz at 1234 Hz.
  EXPECT_NEAR(dominant_frequency(recorded), 1234.0, 4.0);
  EXPECT_EQ(sink.named("audio_output_callback_started").size(), 1u);
  EXPECT_EQ(sink.named("audio_output_signal_started").size(), 1u);
  EXPECT_GT(telemetry->output_latency_us.load(), 0u);
}

TEST_F(RtAudioOutputTest, LostServerIsReportedOnceAndEndsTheStream) {
  testing::RecordingSink sink;
  // The receiver's own host, as the media configuration resolves it at start.
  auto out = open_native_output(*MediaConfig::resolve(NativeOutputChoice{}, system_clock()), std::nullopt,
                                testing::session_shared(sink.sink(), system_clock()));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(sink.wait_for_event("audio_output_callback_started", 10s));
  server_.stop(SIGKILL);
  const auto error = sink.wait_for_event("error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code", ""), "sonvale_audio_output_failed");
  EXPECT_EQ(error->value("message", "").rfind("Native audio output error: ", 0), 0u);
  // The library's loop no longer waits for the server: without care it reports the same failure
  // on every pass, many thousand times a second.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.named("error").size(), 1u);
  out = fail(Error::msg("stopped"));
}

// The render callback's timestamps come from the host's clock, the one the presentation clock
// runs on: a stamp from another time base would put every frame early or late.
TEST_F(RtAudioOutputTest, CallbacksAreStampedOnTheHostsClock) {
  auto clock = testing::make_fake_clock();
  clock->advance(123s);
  auto host = audio::make_rtaudio_host(clock);
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  struct Stamps {
    std::atomic<long long> callback_ns{-1};
    std::atomic<long long> playback_ns{-1};
  };
  auto stamps = std::make_shared<Stamps>();
  auto stream = device->build_output_stream_f32(
      audio::StreamConfig{2, 48000, audio::SampleFormat::kF32},
      [stamps](std::span<float> b, const audio::OutputTimestamp& ts) {
        std::fill(b.begin(), b.end(), 0.0f);
        stamps->playback_ns.store(ts.playback.count());
        stamps->callback_ns.store(ts.callback.count());
      },
      nullptr);
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE((*stream)->play());
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (stamps->callback_ns.load() < 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  stream = fail(Error::msg("stopped"));
  const long long expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 clock->now().time_since_epoch())
                                 .count();
  EXPECT_EQ(stamps->callback_ns.load(), expected);
  EXPECT_GE(stamps->playback_ns.load(), expected);
}

// The i16 and u16 stream paths, fed directly: RtAudio has no u16, so that one is converted.
class RtAudioFormatTest : public RtAudioOutputTest,
                          public ::testing::WithParamInterface<audio::SampleFormat> {};

TEST_P(RtAudioFormatTest, ToneWrittenInTheFormatIsHeard) {
  MonitorRecorder recorder;
  ASSERT_TRUE(recorder.started());
  auto host = audio::make_rtaudio_host(system_clock());
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  const audio::StreamConfig config{2, 48000, GetParam()};
  auto phase = std::make_shared<double>(0.0);
  auto next = [phase] {
    const float v = 0.5f * static_cast<float>(std::sin(*phase));
    *phase += 2.0 * std::numbers::pi * 880.0 / 48000.0;
    return v;
  };
  Result<std::unique_ptr<audio::OutputStream>> stream = fail(Error::msg("not built"));
  if (GetParam() == audio::SampleFormat::kI16) {
    stream = device->build_output_stream_i16(
        config,
        [next](std::span<std::int16_t> b, const audio::OutputTimestamp&) mutable {
          for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
            b[i] = b[i + 1] = static_cast<std::int16_t>(next() * 32767.0f);
          }
        },
        nullptr);
  } else {
    stream = device->build_output_stream_u16(
        config,
        [next](std::span<std::uint16_t> b, const audio::OutputTimestamp&) mutable {
          for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
            b[i] = b[i + 1] = static_cast<std::uint16_t>(32768.0f + next() * 32767.0f);
          }
        },
        nullptr);
  }
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE((*stream)->play());
  // A whole second of the tone: a scheduling hiccup of the sound server on a loaded machine
  // shifts the phase once, and over a longer window it moves the peak less.
  const auto recorded = recorder.wait_for_signal(0.1f, 48000, 20s);
  stream = fail(Error::msg("stopped"));
  recorder.stop();
  ASSERT_FALSE(recorded.empty());
  EXPECT_NEAR(dominant_frequency(recorded), 880.0, 1.0);
  // A wrong sign convention would put a large offset on the signal.
  double mean = 0.0;
  for (float v : recorded) mean += v;
  EXPECT_NEAR(mean / static_cast<double>(recorded.size()), 0.0, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Formats, RtAudioFormatTest,
                         ::testing::Values(audio::SampleFormat::kI16, audio::SampleFormat::kU16),
                         [](const auto& p) {
                           return std::string(audio::sample_format_text(p.param));
                         });

}  // namespace
}  // namespace sonvale::media
