#pragma once

// Control frames on a fake connection, for the tests that read them with read_incoming.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "protocol/control_frame_io.h"

namespace sonvale::testing {

// A fake connection: hands out the given bytes in pieces and records the sizes asked for.
struct FakeControlConnection {
  Bytes wire;
  std::size_t pos = 0;
  std::size_t largest_read = 0;
  control::ReadSomeFn fn() {
    return [this](std::span<std::uint8_t> buf,
                  std::optional<Clock::time_point>) -> Result<std::size_t> {
      largest_read = std::max(largest_read, buf.size());
      const std::size_t n = std::min(buf.size(), wire.size() - pos);
      if (n > 0) std::memcpy(buf.data(), wire.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

// A frame as it comes over the wire: the header, its body length `length` when given (else the
// body's), then the body.
inline Bytes control_frame_wire(std::uint8_t outer, std::uint8_t command, std::uint16_t vt,
                                ByteSpan body, std::optional<std::uint32_t> length = std::nullopt) {
  ByteWriter w;
  w.u8(0x24).u8(outer).u8(command).u16be(vt).u32be(
      length.value_or(static_cast<std::uint32_t>(body.size())));
  w.bytes(body);
  return w.take();
}

// A cipher key for both ends of a test connection.
inline const std::array<std::uint8_t, 16> kControlKey = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

}  // namespace sonvale::testing
