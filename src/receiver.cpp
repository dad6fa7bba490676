#include "receiver.h"

#include <chrono>
#include <utility>

#include "discovery/identity.h"
#include "lyra/lyra_server.h"
#include "media/media_session.h"
#include "protocol/control_server.h"
#include "receiver_events.h"

namespace sonvale {

control::MediaLauncher media_launcher(std::shared_ptr<const media::MediaConfig> media,
                                      ReceiverVolume receiver_volume, EventSink events,
                                      std::function<void(media::RtspLaunch)> start) {
  return [media = std::move(media), receiver_volume = std::move(receiver_volume),
          events = std::move(events), start = std::move(start)](control::CastOpen open) {
    start(media::RtspLaunch{
        .params = {.rtsp_ip = open.rtsp_ip,
                   .rtsp_port = open.rtsp_port,
                   .keys = std::move(open.keys),
                   .media = media,
                   .token = std::move(open.token)},
        .gate = std::move(open.gate),
        .receiver_volume = receiver_volume,
        .events = events,
    });
  };
}

Result<> ReceiverController::send(control::ReceiverCommand command) const {
  const std::uint64_t value =
      command.code == control::ReceiverCommand::kSeek ? command.position_ms : 0;
  SV_TRY(hub_.send_confirmed(command.code, value, std::chrono::seconds(3)));
  return {};
}

Result<> ReceiverController::set_volume(std::uint8_t percent) const {
  return hub_.set_volume(percent);
}

void ReceiverController::stop_waiting() const { hub_.end_confirmation_waits(); }

void ReceiverController::stop() const {
  stop_flag_->store(true, std::memory_order_release);
  hub_.shutdown_sessions();
}

Result<std::unique_ptr<ZeDidiReceiver>> ZeDidiReceiver::start(ReceiverConfig config,
                                                              const EventSink& events) {
  const ReceiverVolume volume(config.volume_percent);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The one clock every part of the receiver measures on.
  const std::shared_ptr<const Clock>& clock = system_clock();

  control::DeviceIdentity device;
  device.id_code = mdns::idm_identity(config.identity.idm_instance_id).code3;
  device.name = config.name;
  device.model = config.model;
  device.platform = config.platform;
  device.device_type = config.device_type;

  SV_ASSIGN_OR_RETURN(
      control::ControlServer server,
      control::start_control_server(control::ControlServerParams{
          .address = SocketAddrV4{config.address, control::kControlPort},
          .identity = std::move(device),
          .receiver_volume = volume,
          .stop_flag = stop_flag,
          .events = events,
          .clock = clock,
          .launcher = media_launcher(media::MediaConfig::resolve(config.output, clock),
                                     volume, events,
                                     [sessions = media::RtspSessions()](media::RtspLaunch launch) {
                                       sessions.start(std::move(launch));
                                     }),
      }));
  control::ControlHub hub = std::move(server.hub);

  auto lyra_port = lyra::spawn_lyra_server(lyra::LyraServerParams{
      .address = SocketAddrV4{config.address, lyra::kLyraPort},
      .device = {.lyra_instance_id = config.identity.lyra_instance_id,
                 .name = config.name,
                 .platform = config.platform,
                 .device_type = config.device_type,
                 .control_port = control::kControlPort},
      .clock = clock,
      .stop_flag = stop_flag,
      .events = events,
  });
  if (!lyra_port) {
    stop_flag->store(true, std::memory_order_release);
    return fail(std::move(lyra_port).error());
  }

  events(lan_removed_event());

  mdns::AdvertisementParams announced;
  announced.name = config.name;
  announced.lyra_instance_id = config.identity.lyra_instance_id;
  announced.idm_instance_id = config.identity.idm_instance_id;
  announced.media_device_id = config.media_device_id_override.value_or(config.identity.media_device_id);
  announced.device_type = config.device_type;
  announced.address = config.address;
  announced.interface_name = config.interface;
  announced.multicast_loopback = config.multicast_loopback;
  auto advertisement = mdns::ZeDidiAdvertisement::register_advertisement(
      announced, events, mdns::DiscoverySeams{.clock = clock, .interfaces = system_interfaces()});
  if (!advertisement) {
    stop_flag->store(true, std::memory_order_release);
    return fail(std::move(advertisement).error());
  }

  events(receiver_ready_event(config, advertisement->service_name(), *lyra_port));

  return std::unique_ptr<ZeDidiReceiver>(new ZeDidiReceiver(
      std::move(*advertisement), ReceiverController(std::move(hub), std::move(stop_flag)),
      *lyra_port));
}

ZeDidiReceiver::~ZeDidiReceiver() {
  controller_.stop();
  // The advertisement goes first: its release waits for the discovery thread's goodbyes.
  advertisement_.reset();
}

}  // namespace sonvale
