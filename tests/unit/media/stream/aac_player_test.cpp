#include "media/stream/aac_player.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_clock.h"
#include "support/fake_reader_outputs.h"
#include "support/media_records.h"
#include "support/recording_sink.h"
#include "unit/media/aac_media_util.h"

namespace sonvale::media {
namespace {

using testing::ffmpeg_adts;
using testing::join;
using testing::split_adts;

class AacPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tone_ = new std::vector<Bytes>(split_adts(ffmpeg_adts(testing::kToneArgs)));
    silence_ = new std::vector<Bytes>(
        split_adts(ffmpeg_adts("-f lavfi -i anullsrc=r=48000:cl=stereo -t 4.5 -ac 2 -ar 48000")));
  }
  static void TearDownTestSuite() {
    delete tone_;
    delete silence_;
  }

  Result<AacPlayer> make(std::optional<std::string> device,
                         std::shared_ptr<const Clock> clock = system_clock()) {
    return AacPlayer::create(outputs_, *testing::media_config(device, clock),
                             testing::session_shared(sink_.sink(), clock));
  }

  std::vector<std::uint64_t> reported_frames() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : sink_.named("audio_pcm_decoded"))
      out.push_back(e["decoded_frames"].get<std::uint64_t>());
    return out;
  }

  static std::vector<Bytes>* tone_;
  static std::vector<Bytes>* silence_;
  testing::RecordingSink sink_;
  // Outputs whose stream and native sides record what they are given.
  testing::FakeReaderOutputs outputs_;
  std::optional<std::string>& stream_target_ = outputs_.stream_target;
  std::vector<Bytes>& chunks_ = outputs_.chunks;
  std::optional<std::string>& native_device_ = outputs_.native_device;
  std::optional<std::string>& native_error_ = outputs_.native_error;
  std::vector<std::vector<float>>& native_frames_ = outputs_.native_frames;
  std::vector<std::optional<double>>& native_pts_ = outputs_.native_pts;
};

std::vector<Bytes>* AacPlayerTest::tone_ = nullptr;
std::vector<Bytes>* AacPlayerTest::silence_ = nullptr;

TEST_F(AacPlayerTest, StreamModeDecodesEveryFrameIntoOneChunk) {
  auto player = make("stream:127.0.0.1:9123");
  ASSERT_TRUE(player) << player.error().to_string();
  EXPECT_TRUE(player->streams_pcm());
  EXPECT_EQ(stream_target_, "127.0.0.1:9123");
  const auto& frames = *tone_;
  ASSERT_GE(frames.size(), 40u);
  // Two whole frames and 100 bytes of the third, then the rest.
  Bytes first = join(frames, 0, 2);
  first.insert(first.end(), frames[2].begin(), frames[2].begin() + 100);
  ASSERT_TRUE(player->push_pes({std::nullopt, first}));
  EXPECT_EQ(player->decoded_frames(), 2u);
  EXPECT_EQ(player->buffered_adts_bytes(), 100u);
  Bytes rest(frames[2].begin() + 100, frames[2].end());
  const Bytes tail = join(frames, 3);
  rest.insert(rest.end(), tail.begin(), tail.end());
  ASSERT_TRUE(player->push_pes({std::nullopt, rest}));
  EXPECT_EQ(player->decoded_frames(), frames.size());
  EXPECT_EQ(player->buffered_adts_bytes(), 0u);
  EXPECT_FALSE(player->next_pts_us());

  ASSERT_EQ(chunks_.size(), frames.size());
  const std::size_t pattern[] = {941, 941, 941, 941, 941, 940, 941, 941, 941, 941, 940};
  for (std::size_t i = 0; i < std::size(pattern); ++i)
    EXPECT_EQ(chunks_[i].size(), 4 * pattern[i]) << i;

  const auto layout = sink_.named("aac_pes_layout");
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0], (Json{{"event", "aac_pes_layout"},
                             {"protocol", "xiaomi_zedidi"},
                             {"pes_payload_bytes", first.size()},
                             {"frames_in_pes", 2},
                             {"buffered_adts_bytes", 100}}));
}

TEST_F(AacPlayerTest, ReportsMilestonesAndTheFirstNonSilentFrame) {
  auto player = make("tcp:1");
  ASSERT_TRUE(player);
  std::vector<Bytes> frames(silence_->begin(), silence_->begin() + 200);
  ASSERT_EQ(frames.size(), 200u);
  frames[149] = (*tone_)[20];  // frame 150 carries sound
  ASSERT_TRUE(player->push_pes({std::nullopt, join(frames)}));
  EXPECT_EQ(reported_frames(), (std::vector<std::uint64_t>{1, 8, 32, 128, 150}));

  const auto e = sink_.named("audio_pcm_decoded").back();
  const Bytes& f = frames[149];
  EXPECT_EQ(e["adts_frame_bytes"], f.size());
  EXPECT_EQ(e["adts_header_hex"].get<std::string>().size(), 14u);
  EXPECT_EQ(e["adts_header_hex"], "fff14c80" + e["adts_header_hex"].get<std::string>().substr(8));
  EXPECT_EQ(e["aac_payload_prefix_hex"].get<std::string>().size(), 64u);
  EXPECT_EQ(e["aac_first_element_id"], f[7] >> 5);
  EXPECT_EQ(e["samples"], 2048);
  EXPECT_EQ(e["non_silent"], true);
  EXPECT_GT(e["peak"].get<double>(), 0.01);
  EXPECT_GT(e["rms"].get<double>(), 0.0);
  const auto silent = sink_.named("audio_pcm_decoded").front();
  EXPECT_EQ(silent["non_silent"], false);
  EXPECT_EQ(silent["peak"], 0.0);
}

TEST_F(AacPlayerTest, AfterANonSilentFrameOnlyMilestonesAreReported) {
  auto player = make("stream:");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->push_pes({std::nullopt, join(*tone_)}));
  // The tone's first frames: the priming frame, then sound.
  const auto reported = reported_frames();
  ASSERT_GE(reported.size(), 3u);
  EXPECT_EQ(reported[0], 1u);
  const std::set<std::uint64_t> milestones = {1, 8, 32, 128};
  std::size_t non_milestones = 0;
  for (auto n : reported) non_milestones += milestones.count(n) ? 0u : 1u;
  EXPECT_LE(non_milestones, 1u);
  EXPECT_EQ(std::set<std::uint64_t>(reported.begin(), reported.end()).count(8), 1u);
  EXPECT_EQ(std::set<std::uint64_t>(reported.begin(), reported.end()).count(32), 1u);
}

TEST_F(AacPlayerTest, NativeModeCarriesARunningPresentationTime) {
  auto player = make("Built-in Output");
  ASSERT_TRUE(player) << player.error().to_string();
  EXPECT_FALSE(player->streams_pcm());
  EXPECT_EQ(native_device_, "Built-in Output");
  const auto& frames = *tone_;
  constexpr double kT = 5000000.0;
  ASSERT_TRUE(player->push_pes({5000000, join(frames, 0, 3)}));
  ASSERT_TRUE(player->push_pes({std::nullopt, join(frames, 3, 5)}));
  ASSERT_EQ(native_pts_.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(native_pts_[i]);
    EXPECT_DOUBLE_EQ(*native_pts_[i], kT + static_cast<double>(i) * 21333.333333333332) << i;
  }
  // A PES with its own time restarts the series there.
  ASSERT_TRUE(player->push_pes({9000000, join(frames, 5, 6)}));
  EXPECT_EQ(native_pts_.back(), 9000000.0);
  EXPECT_DOUBLE_EQ(*player->next_pts_us(), 9000000.0 + 21333.333333333332);
  for (const auto& f : native_frames_) EXPECT_EQ(f.size(), 2048u);
  EXPECT_TRUE(chunks_.empty());
}

TEST_F(AacPlayerTest, DefaultDeviceWhenNoTextAndFailureReturnedUnchanged) {
  native_error_ = "no native audio output device";
  auto player = make(std::nullopt);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().to_string(), "no native audio output device");
  EXPECT_EQ(native_device_, std::nullopt);
}

TEST(NativeOutputSeamTest, PushKeepsTimeAndReportsQueuedFrames) {
  NativeOutput output;
  output.queue = PcmQueue::create();
  auto telemetry = ZeDidiLatencyTelemetry::create();
  const std::vector<float> frame(2048, 0.25f);
  push_native_frame(output, *telemetry, frame, 1000.0);
  push_native_frame(output, *telemetry, frame, 1000.0 + 1024 * 1e6 / 48000.0);
  EXPECT_EQ(telemetry->queued_frames.load(), 2048u);
  auto head = [&] {
    std::lock_guard lock(output.queue->mutex());
    return output.queue->head_pts_us();
  };
  EXPECT_EQ(head(), 1000.0);
  // A jump of more than 100 ms restarts the queue from the new frame.
  push_native_frame(output, *telemetry, frame, 500000.0);
  EXPECT_EQ(head(), 500000.0);
  EXPECT_EQ(telemetry->queued_frames.load(), 1024u);
}

// Headers patched onto a real 48 kHz frame.
Bytes with_index(Bytes frame, std::uint8_t index) {
  frame[2] = static_cast<std::uint8_t>((frame[2] & 0xC3) | (index << 2));
  return frame;
}

struct FailureCase {
  std::string name;
  std::function<Bytes(const Bytes&)> patch;
  std::string message;
};

class AacPlayerFailureTest : public AacPlayerTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AacPlayerFailureTest, EndsWithTheFrameError) {
  auto player = make("stream:1");
  ASSERT_TRUE(player);
  const auto& good = (*tone_)[5];
  Bytes pes = join(*tone_, 0, 2);
  const Bytes bad = GetParam().patch(good);
  pes.insert(pes.end(), bad.begin(), bad.end());
  pes.insert(pes.end(), good.begin(), good.end());
  auto r = player->push_pes({std::nullopt, pes});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().substr(0, GetParam().message.size()), GetParam().message);
  // Frames before the failing one were handed off; the one after it was not.
  EXPECT_EQ(chunks_.size(), 2u);
  EXPECT_TRUE(sink_.named("aac_pes_layout").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AacPlayerFailureTest,
    ::testing::Values(FailureCase{"At44100", [](const Bytes& f) { return with_index(f, 4); },
                                  "unsupported ZeDidi AAC sample rate 44100 Hz; expected 48000 Hz"},
                      FailureCase{"At96000", [](const Bytes& f) { return with_index(f, 0); },
                                  "unsupported ZeDidi AAC sample rate 96000 Hz; expected 48000 Hz"},
                      FailureCase{"ReservedIndex13",
                                  [](const Bytes& f) { return with_index(f, 13); },
                                  "ADTS sample rate is missing or reserved"},
                      FailureCase{"ReservedIndex15",
                                  [](const Bytes& f) { return with_index(f, 15); },
                                  "ADTS sample rate is missing or reserved"}),
    [](const auto& p) { return p.param.name; });

// A frame whose payload after its valid header is replaced by `first` and then `rest` bytes.
Bytes garbled(const Bytes& frame, std::uint8_t first, std::uint8_t rest) {
  Bytes b = frame;
  b[7] = first;
  for (std::size_t i = 8; i < b.size(); ++i) b[i] = rest;
  return b;
}

struct RejectedCase {
  std::string name;
  std::function<Bytes(const Bytes&)> garble;  // the odd frame, made from the one it replaces
  std::string error;                          // the decoder's rejection, after the context
  // The decoder takes the odd frame, which sets it up for another layout, and rejects the stereo
  // frame after it instead.
  bool rejects_the_next = false;
};

class AacPlayerRejectTest : public AacPlayerTest,
                            public ::testing::WithParamInterface<RejectedCase> {};

// The decoded frames of `frames` by a player of their own: a fresh decoder.
std::vector<std::vector<float>> decoded_alone(const std::vector<Bytes>& frames) {
  testing::FakeReaderOutputs outputs;
  testing::RecordingSink sink;
  auto player =
      AacPlayer::create(outputs, *testing::media_config("Built-in Output", system_clock()),
                        testing::session_shared(sink.sink(), system_clock()));
  EXPECT_TRUE(player);
  EXPECT_TRUE(player->push_pes({std::nullopt, join(frames)}));
  return outputs.native_frames;
}

// A frame the decoder rejects is dropped with one warning and the stream goes on: the native
// output plays silence in its place, the time runs on without a gap, and the frames after it
// decode as a fresh decoder decodes them, whatever the rejected frame did to the decoder. A frame
// that the decoder takes but that leaves it unable to decode the stereo frame after it costs that
// one too, and no more.
TEST_P(AacPlayerRejectTest, DropsTheFrameAndDecodesTheRestAfresh) {
  const auto& c = GetParam();
  const auto& frames = *tone_;
  constexpr std::size_t kBad = 10;
  constexpr std::size_t kFrames = 20;
  std::vector<Bytes> damaged(frames.begin(), frames.begin() + kFrames);
  damaged[kBad] = c.garble(frames[kBad]);
  const std::size_t dropped = kBad + (c.rejects_the_next ? 1 : 0);

  auto player = make("Built-in Output");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->push_pes({5000000, join(damaged)}));
  EXPECT_EQ(player->decoded_frames(), kFrames - 1);
  const auto warnings = sink_.named("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            (Json{{"event", "warning"},
                  {"code", "sonvale_audio_frames_dropped"},
                  {"dropped_frames", 1},
                  {"message", "小米妙播音频帧无法解码，已跳过：decode AAC-LC frame: " + c.error}}));
  EXPECT_EQ(sink_.named("aac_pes_layout").size(), 1u);

  ASSERT_EQ(native_frames_.size(), kFrames);
  EXPECT_EQ(native_frames_[dropped], std::vector<float>(2048, 0.0f));
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(native_pts_[i]);
    EXPECT_NEAR(*native_pts_[i], 5000000.0 + static_cast<double>(i) * 21333.333333333332, 1e-6)
        << i;
  }
  const auto before = decoded_alone({frames.begin(), frames.begin() + kBad});
  const auto after = decoded_alone(
      {frames.begin() + static_cast<std::ptrdiff_t>(dropped) + 1, frames.begin() + kFrames});
  for (std::size_t i = 0; i < kBad; ++i) EXPECT_EQ(native_frames_[i], before[i]) << i;
  for (std::size_t i = dropped + 1; i < kFrames; ++i) {
    EXPECT_EQ(native_frames_[i], after[i - dropped - 1]) << i;
  }
  EXPECT_GT(measure_pcm(native_frames_.back()).peak, 0.05f);  // the tone, not silence
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AacPlayerRejectTest,
    ::testing::Values(
        // A single channel element with tag 5, which a stereo configuration does not have.
        RejectedCase{"UnallocatedElement", [](const Bytes& f) { return garbled(f, 0x0A, 0x5A); },
                     "Invalid data found when processing input"},
        // A channel pair whose bits after its window shape make no sense.
        RejectedCase{"GarbledPair", [](const Bytes& f) { return garbled(f, 0x20, 0xA5); },
                     "Invalid data found when processing input"},
        // Taken, it would have the stereo frames after it decoded into silent outputs.
        RejectedCase{"TwelveChannelConfig",
                     [](const Bytes& f) {
                       return testing::with_payload(f, testing::twelve_channel_config());
                     },
                     "the decoder produced no audio for the frame"},
        // Taken, they leave the stereo frames after them unwritten: stale samples or silence.
        RejectedCase{"SingleChannelElement",
                     [](const Bytes& f) {
                       return testing::with_payload(f, testing::single_channel_element());
                     },
                     "the decoder left channel 1 of 2 unwritten", true},
        RejectedCase{
            "MonoProgramConfig",
            [](const Bytes& f) { return testing::with_payload(f, testing::mono_program_config()); },
            "the decoder left channel 1 of 1 unwritten", true}),
    [](const auto& p) { return p.param.name; });

TEST_F(AacPlayerTest, StreamModeSendsNothingForADroppedFrame) {
  auto player = make("stream:1");
  ASSERT_TRUE(player);
  std::vector<Bytes> damaged(tone_->begin(), tone_->begin() + 20);
  damaged[10] = garbled(damaged[10], 0x0A, 0x5A);
  ASSERT_TRUE(player->push_pes({std::nullopt, join(damaged)}));
  EXPECT_EQ(chunks_.size(), 19u);
  EXPECT_TRUE(native_frames_.empty());
  EXPECT_EQ(sink_.named("warning").size(), 1u);
}

// Warnings come at most once per interval, counting the frames dropped since the last one; those
// held back are reported by the next drop or decoded frame once the interval is over. A decoded
// frame ends a run of rejections, and the limit-th rejection in a row ends the call.
TEST_F(AacPlayerTest, RejectionsAreReportedOncePerSecondAndEndTheRunAtTheLimit) {
  const auto clock = testing::make_fake_clock();
  auto player = make("stream:1", clock);
  ASSERT_TRUE(player);
  const Bytes bad = garbled((*tone_)[5], 0x0A, 0x5A);
  const Bytes good = (*tone_)[1];
  const std::size_t below_limit = AacPlayer::kRejectedFramesLimit - 1;
  auto push = [&](const std::vector<Bytes>& frames) {
    return player->push_pes({std::nullopt, join(frames)});
  };
  auto dropped = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : sink_.named("warning")) out.push_back(e["dropped_frames"]);
    return out;
  };
  using Counts = std::vector<std::uint64_t>;

  ASSERT_TRUE(push(std::vector<Bytes>(below_limit, bad)));
  EXPECT_EQ(dropped(), Counts{1});
  clock->advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(push({good, bad}));
  EXPECT_EQ(dropped(), Counts{1});  // held back within the second
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(push({good}));
  EXPECT_EQ(dropped(), (Counts{1, below_limit}));
  clock->advance(std::chrono::seconds(1));
  // The decoded frames began a new run: it may again reach just below the limit.
  ASSERT_TRUE(push(std::vector<Bytes>(below_limit, bad)));
  EXPECT_EQ(dropped(), (Counts{1, below_limit, 1}));
  EXPECT_EQ(chunks_.size(), 2u);

  clock->advance(std::chrono::seconds(5));
  auto r = push({bad, good});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "decode AAC-LC frame: Invalid data found when processing input");
  // The frame after the failing one was not decoded, and the failure is not also a warning.
  EXPECT_EQ(player->decoded_frames(), 2u);
  EXPECT_EQ(dropped().size(), 3u);
}

TEST(PcmLevelsTest, PeakRmsAndSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    float peak, rms;
    bool non_silent;
  };
  const Case cases[] = {
      {{}, 0.0f, 0.0f, false},
      {{0.0f, 0.0f}, 0.0f, 0.0f, false},
      {{0.00001f, -0.00001f}, 0.00001f, 0.00001f, false},
      {{0.0f, -0.5f, 0.5f, 0.0f}, 0.5f, std::sqrt(0.125f), true},
      {{nan, 0.25f}, 0.25f, nan, true},
  };
  for (const auto& c : cases) {
    const PcmLevels l = measure_pcm(c.samples);
    EXPECT_EQ(l.peak, c.peak);
    if (std::isnan(c.rms)) {
      EXPECT_TRUE(std::isnan(l.rms));
    } else {
      EXPECT_FLOAT_EQ(l.rms, c.rms);
    }
    EXPECT_EQ(l.non_silent, c.non_silent);
  }
}

}  // namespace
}  // namespace sonvale::media
