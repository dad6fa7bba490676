#include "receiver_config.h"

#include <gtest/gtest.h>

namespace sonvale {
namespace {

ReceiverConfig fresh() {
  return ReceiverConfig::make("Kitchen", {"idm", "LYRA", "media"}, Ipv4::loopback(), "en0");
}

TEST(ReceiverConfigTest, FreshRecordHasFixedDefaults) {
  const ReceiverConfig c = fresh();
  EXPECT_EQ(c.model, "Mac");
  EXPECT_EQ(c.platform, "macOS");
  EXPECT_EQ(c.volume_percent, 50u);
  EXPECT_EQ(c.multicast_loopback, 0);
  EXPECT_EQ(c.device_type, 3);
  EXPECT_FALSE(c.media_device_id_override);
  EXPECT_FALSE(c.output_device);
  EXPECT_EQ(c.interface, "en0");
}

TEST(ReceiverConfigTest, WithOutputDeviceClearsOnBlankAndKeepsSpaces) {
  struct Case {
    std::optional<std::string> device;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {" Speakers ", " Speakers "},
      {"stream:127.0.0.1:7238", "stream:127.0.0.1:7238"},
  };
  for (const auto& c : cases) {
    ReceiverConfig before = ReceiverConfig::with_output_device(fresh(), "Old");
    const ReceiverConfig after = ReceiverConfig::with_output_device(std::move(before), c.device);
    EXPECT_EQ(after.output_device, c.stored);
  }
}

// The output named by a text and the output selected go together: what receiver_ready reports is
// what plays.
TEST(ReceiverConfigTest, OutputFollowsHowItWasNamed) {
  struct Case {
    std::string name;
    ReceiverConfig (*set)(ReceiverConfig);
    std::optional<std::string> named;
    std::optional<std::string> stream_target;  // nullopt: native output
    std::optional<std::string> native_device;
  };
  const Case cases[] = {
      {"Absent", [](ReceiverConfig c) { return c; }, std::nullopt, std::nullopt, std::nullopt},
      {"BlankDevice",
       [](ReceiverConfig c) { return ReceiverConfig::with_output_device(std::move(c), "\t"); },
       std::nullopt, std::nullopt, std::nullopt},
      {"Device",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_output_device(std::move(c), " Speakers ");
       },
       " Speakers ", std::nullopt, " Speakers "},
      {"StreamText",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_output_device(std::move(c), "tcp:10.0.0.2:9000");
       },
       "tcp:10.0.0.2:9000", "10.0.0.2:9000", std::nullopt},
      {"PcmStream",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_pcm_stream(std::move(c), "10.0.0.2", "9000");
       },
       "stream:10.0.0.2:9000", "10.0.0.2:9000", std::nullopt},
      {"PcmStreamUnusablePort",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_pcm_stream(std::move(c), "10.0.0.2", "x");
       },
       "stream:10.0.0.2:x", "127.0.0.1:7238", std::nullopt},
      {"PcmStreamReplacesDevice",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_pcm_stream(
             ReceiverConfig::with_output_device(std::move(c), "Speakers"), "127.0.0.1", "7238");
       },
       "stream:127.0.0.1:7238", "127.0.0.1:7238", std::nullopt},
      {"DeviceReplacesPcmStream",
       [](ReceiverConfig c) {
         return ReceiverConfig::with_output_device(
             ReceiverConfig::with_pcm_stream(std::move(c), "127.0.0.1", "7238"), " ");
       },
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiverConfig config = c.set(fresh());
    EXPECT_EQ(config.output_device, c.named);
    if (c.stream_target) {
      const auto* stream = std::get_if<media::StreamOutputChoice>(&config.output);
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->target.to_string(), *c.stream_target);
    } else {
      const auto* native = std::get_if<media::NativeOutputChoice>(&config.output);
      ASSERT_NE(native, nullptr);
      EXPECT_EQ(native->device, c.native_device);
    }
  }
}

}  // namespace
}  // namespace sonvale
