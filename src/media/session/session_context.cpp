#include "media/session/session_context.h"

#include <utility>

namespace sonvale::media {

std::shared_ptr<const MediaConfig> MediaConfig::resolve(
    OutputChoice output, std::shared_ptr<audio::AudioHost> audio_host,
    std::shared_ptr<const Clock> clock) {
  auto config = std::make_shared<MediaConfig>();
  config->output = std::move(output);
  config->audio_host = std::move(audio_host);
  config->clock = std::move(clock);
  return config;
}

SessionShared SessionShared::create(PlaybackGate gate, ReceiverVolume receiver_volume,
                                    std::shared_ptr<const Clock> clock, EventSink events,
                                    std::shared_ptr<ZeDidiLatencyTelemetry> telemetry) {
  return SessionShared{
      .gate = std::move(gate),
      .receiver_volume = std::move(receiver_volume),
      .presentation = ZeDidiPresentationClock::create(std::move(clock)),
      .telemetry = telemetry ? std::move(telemetry) : ZeDidiLatencyTelemetry::create(),
      .session_alive = SessionAlive(true),
      .play_received = PlayReceived(false),
      .events = std::move(events),
  };
}

}  // namespace sonvale::media
