#pragma once

// Media records for tests: a configuration from an output text on a given (or no) audio host,
// a session's parameters, and fresh session parts with an open gate.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "media/session/session_context.h"

namespace sonvale::testing {

inline std::shared_ptr<const media::MediaConfig> media_config(
    const std::optional<std::string>& output_device, std::shared_ptr<const Clock> clock,
    std::shared_ptr<media::audio::AudioHost> host = nullptr) {
  return media::MediaConfig::resolve(media::choose_output(output_device), std::move(host),
                                     std::move(clock));
}

// A session from the loopback address under `token`, with a configuration on `clock`.
inline media::RtspSessionParams rtsp_session(media::SessionToken token,
                                             std::shared_ptr<const Clock> clock) {
  return {.rtsp_ip = Ipv4::loopback(),
          .rtsp_port = 1,
          .keys = std::nullopt,
          .media = media_config(std::nullopt, std::move(clock)),
          .token = std::move(token)};
}

// The gate's grace and the presentation clock both run on `clock`.
inline media::SessionShared session_shared(
    EventSink events, std::shared_ptr<const Clock> clock,
    std::shared_ptr<media::ZeDidiLatencyTelemetry> telemetry = nullptr) {
  media::PlaybackGate gate = media::PlaybackGate::with_output_suspension(
      std::make_shared<std::atomic<bool>>(false), clock);
  return media::SessionShared::create(std::move(gate), ReceiverVolume(100), std::move(clock),
                                      std::move(events), std::move(telemetry));
}

}  // namespace sonvale::testing
