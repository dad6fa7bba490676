#include "media/format/aac_decoder.h"

#include <gtest/gtest.h>

#include "unit/media/aac_media_util.h"

namespace sonvale::media {
namespace {

// A program config element of another layout, taken by the decoder, makes it put the stream's
// channel pair elsewhere than in the first two outputs: those frames are refused, not played as
// silence.
TEST(AacDecoderTest, RefusesFramesOfMoreThanTwoChannels) {
  const auto frames = testing::split_adts(testing::ffmpeg_adts(testing::kToneArgs));
  ASSERT_GE(frames.size(), 10u);
  auto decoder = AacDecoder::create();
  ASSERT_TRUE(decoder);
  std::vector<float> pcm;
  const auto raw = [](const Bytes& frame) { return ByteSpan(frame).subspan(7); };
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(decoder->decode(raw(frames[i]), 0, pcm)) << i;

  const Bytes config = testing::twelve_channel_config();
  auto taken = decoder->decode(config, 0, pcm);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "the decoder produced no audio for the frame");
  for (std::size_t i = 5; i < 8; ++i) {
    auto r = decoder->decode(raw(frames[i]), 0, pcm);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().to_string(),
              "unexpected decoded AAC frame: 1024 samples at 48000 Hz, 12 channels");
  }
}

}  // namespace
}  // namespace sonvale::media
