#include "media/session/output_choice.h"

#include <string>
#include <string_view>

#include "core/decimal.h"

namespace sonvale::media {
namespace {

SocketAddr default_stream_target() {
  return SocketAddr(SocketAddrV4{Ipv4::loopback(), kDefaultPcmStreamPort});
}

SocketAddr stream_target(std::string_view rest) {
  if (const auto port = parse_u16_decimal(rest)) {
    return SocketAddr(SocketAddrV4{Ipv4::loopback(), *port});
  }
  if (auto addr = SocketAddr::parse(rest)) return *addr;
  return default_stream_target();
}

}  // namespace

OutputChoice choose_output(const std::optional<std::string>& text) {
  if (!text) return NativeOutputChoice{};
  const std::string_view t = *text;
  for (const std::string_view prefix : {std::string_view("stream:"), std::string_view("tcp:")}) {
    if (t.starts_with(prefix)) return StreamOutputChoice{stream_target(t.substr(prefix.size()))};
  }
  return NativeOutputChoice{*text};
}

StreamOutputChoice stream_output_at(std::string_view host, std::string_view port) {
  std::string joined;
  joined.reserve(host.size() + 1 + port.size());
  joined.append(host).append(":").append(port);
  auto addr = SocketAddr::parse(joined);
  return StreamOutputChoice{addr ? *addr : default_stream_target()};
}

}  // namespace sonvale::media
