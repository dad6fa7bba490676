#pragma once

#include <optional>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/net.h"
#include "lyra/peer_session.h"
#include "lyra/replies.h"

// The Lyra frame handler: one transport frame of a peer read, traced as events, applied to the
// peer's session and answered by the reply frame, if any.
namespace sonvale::lyra {

// Everything a frame handler call needs besides the payload and the session.
struct FrameContext {
  const LyraDevice& device;
  const Clock& clock;
  SocketAddrV4 peer;
  const EventSink& events;
};

// Handles one transport frame from a peer: validates and traces it, updates the session and
// returns the reply frame, if any. Failures mean no reply.
[[nodiscard]] Result<std::optional<Bytes>> handle_payload(ByteSpan payload, PeerSession& session,
                                                          const FrameContext& ctx);

// Whether a transport frame is a logical frame whose inner frame is a handshake: what
// handle_payload answers with a P-256 key agreement on `session`. A sealed one counts when it
// opens under one of the session's keys (as handle_payload would open it). Reads the frame only,
// the session unchanged; false for anything that does not parse or open.
bool asks_for_key_agreement(ByteSpan payload, const PeerSession& session);

}  // namespace sonvale::lyra
