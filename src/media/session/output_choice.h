#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/socket_addr.h"

namespace sonvale::media {

// Played on a native output device: the named one, or the system default when absent.
struct NativeOutputChoice {
  std::optional<std::string> device;
};

// Sent as raw PCM to a TCP listener.
struct StreamOutputChoice {
  SocketAddr target;
};

using OutputChoice = std::variant<NativeOutputChoice, StreamOutputChoice>;

// The port of the PCM stream when the output text names no usable target.
inline constexpr std::uint16_t kDefaultPcmStreamPort = 7238;

// Reads the output device text: "stream:" or "tcp:" (case-sensitive, "stream:" first) followed
// by a port (127.0.0.1 at that port) or a literal socket address selects the PCM stream; any
// other rest gives 127.0.0.1:7238. Absent or any other text selects native output.
OutputChoice choose_output(const std::optional<std::string>& text);

// The PCM stream to `host` at `port`, given apart: a literal IPv4 address (or a bracketed IPv6
// one) and a port as SocketAddr::parse reads them; anything else gives 127.0.0.1:7238.
StreamOutputChoice stream_output_at(std::string_view host, std::string_view port);

}  // namespace sonvale::media
