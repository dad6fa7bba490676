#pragma once

// Reading control frames (control_frame.h) from a connection: the header, then the body as it
// arrives, under the bounds that every connection of the receiver shares.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/byte_budget.h"
#include "core/clock.h"
#include "core/error.h"
#include "protocol/control_frame.h"

namespace sonvale::control {

// What the phones' frames make the receiver hold is bounded across all control connections: a
// body longer than kUnbudgetedBodyBytes draws on one shared ByteBudget of kMaxBodyBytesInTransit
// while it is received and handled, and so does a JSON tree read from a body, for what it costs
// beyond kJsonUnsharedCost. The phone's own frames and documents are far smaller, so no peer can
// starve them by filling the budget.
inline constexpr std::size_t kUnbudgetedBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytesInTransit = 64 * 1024 * 1024;
// A body must have arrived whole this long after its header.
inline constexpr std::chrono::seconds kControlBodyDeadline{10};

// Reads what is available into the buffer: at least one byte, or 0 at the end of the stream. With
// a deadline, a read that finds nothing until then fails with an error of IoKind kTimedOut.
using ReadSomeFn = std::function<Result<std::size_t>(std::span<std::uint8_t>,
                                                     std::optional<Clock::time_point> deadline)>;

// The connection that read_incoming reads frames from, and what limits them.
struct FrameSource {
  ReadSomeFn read;
  // Shared by every connection of the receiver; bodies above kUnbudgetedBodyBytes draw on it.
  ByteBudget bodies{kMaxBodyBytesInTransit};
  // Measures the body deadline. Never null.
  std::shared_ptr<const Clock> clock;
};

// Reads and decodes one frame. The body buffer grows only as its bytes arrive, so a length field
// never sizes an allocation by itself. Fails, before any body byte is read, when a body above
// kUnbudgetedBodyBytes does not fit into what is left of `source.bodies`, and when the body has not
// arrived kControlBodyDeadline after its header.
[[nodiscard]] Result<Incoming> read_incoming(const FrameSource& source,
                                             ControlCipher& receive_cipher);

}  // namespace sonvale::control
