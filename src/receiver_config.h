#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"
#include "media/session/output_choice.h"

namespace sonvale {

// The three ids under which the receiver is known.
struct ReceiverIdentity {
  std::string idm_instance_id;
  std::string lyra_instance_id;
  std::string media_device_id;
};

// The one value from which the receiver is started.
struct ReceiverConfig {
  std::string name;
  ReceiverIdentity identity;
  std::string interface;
  std::string model = "Mac";
  std::string platform = "macOS";
  std::optional<std::string> media_device_id_override;
  // The output as it was named, which receiver_ready reports: an audio device's name, a
  // "stream:" or "tcp:" text (media::choose_output), or "stream:<host>:<port>" for the PCM stream
  // given by host and port. Set together with `output` by the two functions below.
  std::optional<std::string> output_device;
  // Where the decoded audio goes.
  media::OutputChoice output = media::NativeOutputChoice{};
  Ipv4 address;
  std::uint32_t volume_percent = 50;
  std::uint8_t multicast_loopback = 0;
  std::uint8_t device_type = 3;

  static ReceiverConfig make(std::string name, ReceiverIdentity identity, Ipv4 address,
                             std::string interface);
  // Replaces the output device by `device` unchanged when it holds anything but whitespace,
  // otherwise clears it; the output is what the text selects (media::choose_output).
  static ReceiverConfig with_output_device(ReceiverConfig config,
                                           std::optional<std::string> device);
  // Selects the PCM stream to `host` at `port` (media::stream_output_at), named
  // "stream:<host>:<port>".
  static ReceiverConfig with_pcm_stream(ReceiverConfig config, std::string_view host,
                                        std::string_view port);
};

}  // namespace sonvale
