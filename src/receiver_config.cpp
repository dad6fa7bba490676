#include "receiver_config.h"

#include <utility>

#include "core/text.h"

namespace sonvale {

ReceiverConfig ReceiverConfig::make(std::string name, ReceiverIdentity identity, Ipv4 address,
                                    std::string interface) {
  ReceiverConfig c;
  c.name = std::move(name);
  c.identity = std::move(identity);
  c.address = address;
  c.interface = std::move(interface);
  return c;
}

ReceiverConfig ReceiverConfig::with_output_device(ReceiverConfig config,
                                                  std::optional<std::string> device) {
  if (device && !is_blank(*device)) {
    config.output_device = std::move(device);
  } else {
    config.output_device.reset();
  }
  config.output = media::choose_output(config.output_device);
  return config;
}

ReceiverConfig ReceiverConfig::with_pcm_stream(ReceiverConfig config, std::string_view host,
                                               std::string_view port) {
  std::string named = "stream:";
  named.append(host).append(":").append(port);
  config.output_device = std::move(named);
  config.output = media::stream_output_at(host, port);
  return config;
}

}  // namespace sonvale
