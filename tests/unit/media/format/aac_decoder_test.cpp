#include "media/format/aac_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "unit/media/aac_media_util.h"

namespace sonvale::media {
namespace {

// A decoder that has taken the first five frames of the stereo tone.
class AacDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = testing::split_adts(testing::ffmpeg_adts(testing::kToneArgs));
    ASSERT_GE(frames_.size(), 10u);
    auto created = AacDecoder::create();
    ASSERT_TRUE(created);
    decoder_.emplace(std::move(*created));
    for (std::size_t i = 0; i < 5; ++i)
      ASSERT_TRUE(decoder_->decode(raw(frames_[i]), 0, pcm_)) << i;
  }

  static ByteSpan raw(const Bytes& frame) { return ByteSpan(frame).subspan(7); }

  std::vector<Bytes> frames_;  // the tone's
  std::optional<AacDecoder> decoder_;
  std::vector<float> pcm_;
};

// A program config element of another layout, taken by the decoder, makes it put the stream's
// channel pair elsewhere than in the first two outputs: those frames are refused, not played as
// silence.
TEST_F(AacDecoderTest, RefusesFramesOfMoreThanTwoChannels) {
  const Bytes config = testing::twelve_channel_config();
  auto taken = decoder_->decode(config, 0, pcm_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "the decoder produced no audio for the frame");
  for (std::size_t i = 5; i < 8; ++i) {
    auto r = decoder_->decode(raw(frames_[i]), 0, pcm_);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().to_string(),
              "unexpected decoded AAC frame: 1024 samples at 48000 Hz, 12 channels");
  }
}

struct LayoutFrameCase {
  std::string name;
  Bytes raw;                // taken by the decoder after five frames of the stereo tone
  std::string after_error;  // the refusal of the stereo frames after it
};

class AacDecoderLayoutTest : public AacDecoderTest,
                             public ::testing::WithParamInterface<LayoutFrameCase> {};

// A frame of single channel elements, or one whose program config element makes them the
// layout, sets the decoder up so that it no longer writes the stereo frames after it: their
// outputs would keep stale samples, or silence, for the rest of the stream. Those frames are
// refused, not played.
TEST_P(AacDecoderLayoutTest, RefusesTheFramesItLeavesUnwritten) {
  const auto& c = GetParam();
  auto taken = decoder_->decode(c.raw, 0, pcm_);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(pcm_.size(), 2048u);
  for (std::size_t i = 5; i < 8; ++i) {
    auto r = decoder_->decode(raw(frames_[i]), 0, pcm_);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().to_string(), c.after_error) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AacDecoderLayoutTest,
    ::testing::Values(LayoutFrameCase{"SingleChannelElement", testing::single_channel_element(),
                                      "the decoder left channel 1 of 2 unwritten"},
                      LayoutFrameCase{"MonoProgramConfig", testing::mono_program_config(),
                                      "the decoder left channel 1 of 1 unwritten"},
                      LayoutFrameCase{"TwoSingleElementsConfig",
                                      testing::two_single_elements_config(),
                                      "the decoder left channel 1 of 2 unwritten"}),
    [](const auto& p) { return p.param.name; });

// The frames of a mono stream hold a single channel element, which the decoder set up for stereo
// writes into its first channel alone: they play in both.
TEST(AacDecoderMonoTest, DecodesAMonoStreamIntoBothChannels) {
  const auto frames = testing::split_adts(testing::ffmpeg_adts(
      "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 1 -ar 48000"));
  ASSERT_GE(frames.size(), 40u);
  auto decoder = AacDecoder::create();
  ASSERT_TRUE(decoder);
  std::vector<float> pcm;
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto r = decoder->decode(ByteSpan(frames[i]).subspan(7), 0, pcm);
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    ASSERT_EQ(pcm.size(), 2048u);
    for (std::size_t k = 0; k < pcm.size(); k += 2) {
      ASSERT_EQ(pcm[k], pcm[k + 1]) << i << " " << k;
      peak = std::max(peak, std::abs(pcm[k]));
    }
  }
  EXPECT_GT(peak, 0.05f);  // the tone, not silence
}

}  // namespace
}  // namespace sonvale::media
