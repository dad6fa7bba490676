#include "lyra/dispatch.h"

#include <string>

#include "core/text.h"
#include "lyra/frames.h"
#include "lyra/lyra_events.h"
#include "lyra/secure_channel.h"

namespace sonvale::lyra {
namespace {

constexpr std::uint64_t kPhysicalSync = 1;
constexpr std::uint64_t kPhysicalKeepAlive = 4;
constexpr std::uint64_t kPhysicalDisconnect = 6;

using Reply = std::optional<Bytes>;

Result<Reply> physical_steps(ByteSpan body, PeerSession& session, const FrameContext& ctx) {
  SV_ASSIGN_OR_RETURN(const PhysicalFrame frame, read_physical(body));
  switch (frame.type) {
    case kPhysicalSync: {
      const auto account = phone_account(frame);
      if (account) {
        session.account.assign(account->begin(), account->end());
      } else {
        session.account.clear();
      }
      const LyraDeviceKind kind = lyra_device_kind(ctx.device.device_type);
      ctx.events(physical_sync_event(ctx.peer, ctx.device.name, kind.code, kind.category, session.account));
      SV_ASSIGN_OR_RETURN(Bytes reply, build_device_sync_response(ctx.device, session.account,
                                                                  unix_millis(ctx.clock.wall_now())));
      return Reply(std::move(reply));
    }
    case kPhysicalKeepAlive: {
      SV_ASSIGN_OR_RETURN(Bytes reply, build_keep_alive_response(frame.payload.value_or(ByteSpan{})));
      return Reply(std::move(reply));
    }
    case kPhysicalDisconnect:
      ctx.events(transport_disconnected_event(ctx.peer));
      return Reply{};
    default:
      return Reply{};
  }
}

Result<Reply> connect_step(const LogicalFrame& frame, PeerSession& session, const FrameContext& ctx) {
  SV_ASSIGN_OR_RETURN(const ConnectRequest request, read_connect_request(frame));
  SV_ASSIGN_OR_RETURN(ConnectReply reply, build_connect_success_response(
                                              frame.outer_scalars, request, session, ctx.device.control_port));
  if (reply.accepted) {
    session.client_channel_id = reply.accepted->client_channel_id;
    session.server_channel_id = reply.accepted->server_channel_id;
  }
  // The service is reported only when it is UTF-8 text.
  const ByteSpan service =
      request.service && is_valid_utf8(as_text(*request.service)) ? *request.service : ByteSpan{};
  ctx.events(connection_accepted_event(ctx.peer, frame, service, reply.accepted));
  return Reply(std::move(reply.frame));
}

// The logical frame of body {2: {1: record}}, opened with the session's key when encrypted.
Result<LogicalFrame> open_logical(ByteSpan body, PeerSession& session) {
  SV_ASSIGN_OR_RETURN(LogicalFrame frame, read_logical(body));
  if (frame.encrypted) {
    SV_ASSIGN_OR_RETURN(frame.opened, open_sealed_frame(session, frame.inner));
    frame.inner = frame.opened;
  }
  SV_TRY(read_inner_frame(frame));
  return frame;
}

Result<Reply> logical_steps(ByteSpan body, PeerSession& session, const FrameContext& ctx) {
  SV_ASSIGN_OR_RETURN(const LogicalFrame frame, open_logical(body, session));
  ctx.events(logical_frame_trace_event(ctx.peer, frame));

  if (frame.encrypted && frame.frame_type == kFrameConnect) return connect_step(frame, session, ctx);
  if (frame.encrypted && frame.frame_type == kFrameConfirm) {
    ctx.events(connection_confirmed_event(ctx.peer, frame));
    return Reply{};
  }
  switch (frame.frame_type) {
    case kFrameQuiet:
      return Reply{};
    case kFrameLogicalSync: {
      ctx.events(logical_sync_event(ctx.peer, frame));
      SV_ASSIGN_OR_RETURN(Bytes reply, build_logical_sync_response(frame));
      return Reply(std::move(reply));
    }
    case kFrameHandshake: {
      if (!frame.message) return fail(Error::msg("missing Lyra auth frame"));
      SV_ASSIGN_OR_RETURN(AuthReply auth,
                          build_auth_server_notify(frame.outer_scalars, *frame.message, session));
      ctx.events(secure_channel_established_event(ctx.peer, frame, auth.key_index));
      return Reply(std::move(auth.frame));
    }
    default:
      break;
  }
  ctx.events(logical_frame_event(ctx.peer, frame));
  return Reply{};
}

Result<Reply> channel_steps(ByteSpan payload, PeerSession& session, const FrameContext& ctx) {
  if (payload.size() == kTransportHeaderSize) return fail(Error::msg("missing Lyra channel identifier"));
  const std::uint8_t channel_id = payload[kTransportHeaderSize];
  const ByteSpan sealed = payload.subspan(kTransportHeaderSize + 1);
  if (!session.session_key) {
    ctx.events(channel_frame_rejected_event(ctx.peer, channel_id, sealed));
    return Reply{};
  }
  const auto plain = open_sealed_frame(session, sealed);
  ctx.events(channel_frame_opened_event(ctx.peer,
                                        {.channel_id = channel_id,
                                         .expected_channel_id = session.server_channel_id,
                                         .client_channel_id = session.client_channel_id,
                                         .plain = plain,
                                         .sealed = sealed}));
  return Reply{};
}

}  // namespace

bool asks_for_key_agreement(ByteSpan payload, const PeerSession& session) {
  if (payload.size() < kTransportHeaderSize || payload[0] != kKindLogical ||
      payload[1] != kFrameVersion ||
      ((std::size_t{payload[2]} << 8) | payload[3]) != payload.size()) {
    return false;
  }
  auto frame = read_logical(payload.subspan(kTransportHeaderSize));
  if (!frame) return false;
  if (frame->encrypted) {
    // Under the keys open_sealed_frame tries, without taking the next one into use.
    bool opened = false;
    for (const std::optional<Key256>* key : {&session.next_key, &session.session_key}) {
      if (!*key) continue;
      if (auto plain = open_sealed(**key, frame->inner)) {
        frame->opened = std::move(*plain);
        frame->inner = frame->opened;
        opened = true;
        break;
      }
    }
    if (!opened) return false;
  }
  return read_inner_frame(*frame) && frame->frame_type == kFrameHandshake;
}

Result<std::optional<Bytes>> handle_payload(ByteSpan payload, PeerSession& session,
                                            const FrameContext& ctx) {
  if (payload.size() < kTransportHeaderSize || payload[1] != kFrameVersion) {
    return fail(Error::msg("invalid Lyra transport header"));
  }
  const std::size_t declared = (std::size_t{payload[2]} << 8) | payload[3];
  if (declared != payload.size()) {
    return fail(Error::msg("invalid Lyra transport length: declared=" + std::to_string(declared) +
                           ", actual=" + std::to_string(payload.size())));
  }
  const ByteSpan body = payload.subspan(kTransportHeaderSize);
  ctx.events(transport_frame_trace_event(ctx.peer, payload[0], body));
  switch (payload[0]) {
    case kKindPhysical:
      return physical_steps(body, session, ctx);
    case kKindLogical:
      return logical_steps(body, session, ctx);
    case kKindChannel:
      return channel_steps(payload, session, ctx);
    default:
      return Reply{};
  }
}

}  // namespace sonvale::lyra
