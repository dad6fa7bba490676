#include "protocol/control_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/encoding.h"
#include "protocol/control_commands.h"
#include "protocol/control_events.h"
#include "protocol/control_payloads.h"
#include "protocol/control_writer.h"
#include "protocol/safety_auth.h"

namespace sonvale::control {
namespace {

namespace cmd = command;
using Mode = Outgoing::Mode;

constexpr std::size_t kUnhandledHexCut = 96;

Bytes to_bytes(std::string_view s) {
  const ByteSpan b = as_bytes(s);
  return Bytes(b.begin(), b.end());
}

// A message to the phone: `command` in the value-type slot `value_type`, its body framed as `mode`
// (under `wrapper_key` when the mode wraps it).
Outgoing outgoing(std::uint8_t command, Mode mode, std::uint32_t value_type, Bytes body,
                  std::string wrapper_key = {}) {
  Outgoing out;
  out.body = std::move(body);
  out.wrapper_key = std::move(wrapper_key);
  out.value_type = value_type;
  out.mode = mode;
  out.command = command;
  return out;
}

// The answer `command` to `frame`: in the frame's value-type slot, and under the report outer type
// when the frame came under it.
Outgoing answer(const Incoming& frame, std::uint8_t command, Bytes body, Mode mode,
                std::string wrapper_key = {}) {
  Outgoing out = outgoing(command, mode, frame.value_type, std::move(body), std::move(wrapper_key));
  if (frame.outer_type == kOuterReport) out.outer_type = kOuterReport;
  return out;
}

// The phone's acknowledgements of media controls: reported, never answered.
constexpr std::uint8_t kMediaControlAcks[] = {
    cmd::kPauseReportAck,    cmd::kResumeReportAck,   cmd::kMediaControlAck69,
    cmd::kMediaControlAck71, cmd::kMediaControlAck73, cmd::kMediaControlAck75,
    cmd::kMediaControlAck77};

}  // namespace

ControlSession::ControlSession(SessionContext context, ConnectionEnds ends, OutgoingSender sender,
                               SequenceCounter sequence, std::string own_challenge)
    : ctx_(std::move(context)),
      local_(ends.local),
      peer_(ends.peer),
      remote_(ends.peer.to_string()),
      sender_(std::move(sender)),
      sequence_(std::move(sequence)),
      auth_key_(generate_auth_key(ends.local, ends.peer)),
      own_challenge_(std::move(own_challenge)),
      own_auth_payload_(auth_payload(own_challenge_)) {}

SafetyAuthFacts ControlSession::auth_facts(std::string_view local) const {
  return {.local = local,
          .remote = remote_,
          .auth_key = auth_key_,
          .own_challenge = own_challenge_};
}

Result<> ControlSession::queue(Outgoing message) const {
  auto sent = sender_.send(std::move(message));
  if (!sent && sent.error().kind() == ErrorKind::kChannelFull) {
    return fail(std::move(sent).error().context(fmt::format(
        "ZeDidi control messages waiting for the phone exceed {} bytes", kMaxQueuedFrameBytes)));
  }
  return sent;
}

Result<> ControlSession::reply(const Incoming& frame, std::uint8_t command, Bytes body,
                               Mode mode) const {
  return queue(answer(frame, command, std::move(body), mode));
}

Result<> ControlSession::notify(Bytes body) const {
  return queue(encrypted_notification(std::move(body), next_sequence(*sequence_)));
}

Result<> ControlSession::queue_own_challenge() const {
  return queue(
      outgoing(cmd::kSafetyAuth, Mode::kWrappedEncrypted, 0, to_bytes(own_auth_payload_), "cmd"));
}

std::optional<std::uint64_t> ControlSession::active_source() const {
  return ctx_.hub.active_source_session_id(ctx_.session_id, peer_.ip);
}

Result<> ControlSession::start(const Incoming& frame, std::uint8_t reply_command) {
  return frame.encrypted ? open(frame, reply_command) : handshake_start(frame, reply_command);
}

Result<> ControlSession::handshake_start(const Incoming& frame, std::uint8_t reply_command) {
  SV_TRY(queue(answer(frame, reply_command, to_bytes(kCapabilitiesReply), Mode::kWrapped, "ack")));
  SV_TRY(queue_own_challenge());
  ctx_.events(safety_challenge_sent_event(auth_facts(local_.to_string())));
  challenge_sent_ = true;
  return {};
}

Result<> ControlSession::safety_auth(const Incoming& frame, std::uint8_t reply_command) {
  const JsonTree doc = parse_json_payload(frame.body.payload(), &ctx_.bodies);
  const std::string* message = doc ? auth_message_field(*doc) : nullptr;
  if (message == nullptr) return fail(Error::msg("SafetyAuth is missing authMsg"));
  // The event takes the one copy; the tree that holds the text lives to the end of the call.
  const std::string& peer_message = *message;
  const std::string ack = hmac_sha256_hex(auth_key_, peer_message);
  ctx_.events(safety_auth_received_event(auth_facts(local_.to_string()),
                                         {.peer_message = peer_message, .ack = ack}));
  if (!challenge_sent_) SV_TRY(queue_own_challenge());
  pending_ack_ = answer(frame, reply_command, to_bytes(auth_ack_payload(ack)),
                        Mode::kWrappedEncrypted, "ack");
  challenge_sent_ = true;
  return {};
}

Result<> ControlSession::safety_auth_ack(const Incoming& frame, std::uint8_t /*reply_command*/) {
  auto doc = parse_json_payload(frame.body.payload(), &ctx_.bodies);
  if (!doc) return {};
  const auto received = auth_ack_field(*doc);
  if (!received) return {};
  const std::string expected = hmac_sha256_hex(auth_key_, own_challenge_);
  const bool matches = *received == expected;
  ctx_.events(safety_auth_ack_received_event(*received, expected, matches));
  if (!matches) return fail(Error::msg("SafetyAuth_Ack HMAC mismatch"));
  if (!pending_ack_) return fail(Error::msg("SafetyAuth_Ack arrived before SafetyAuth"));
  Outgoing pending = std::move(*pending_ack_);
  pending_ack_.reset();
  SV_TRY(queue(std::move(pending)));
  ctx_.events(secure_channel_status_event());
  ctx_.events(secure_channel_stage_event(remote_));
  return {};
}

Result<> ControlSession::set_mirror_key(const Incoming& frame, std::uint8_t reply_command) {
  const auto doc = parse_json_payload(frame.body.payload(), &ctx_.bodies);
  if (!doc) return fail(Error::msg("parse SetMirrorKey JSON"));
  SV_ASSIGN_OR_RETURN(const std::string auth, mirror_key_field(*doc, "authKey"));
  SV_ASSIGN_OR_RETURN(const std::string key, mirror_key_field(*doc, "streamKey"));
  SV_ASSIGN_OR_RETURN(const std::string iv, mirror_key_field(*doc, "streamIV"));
  SV_ASSIGN_OR_RETURN(const media::StreamKeys keys, media::StreamKeys::from_strings(auth, key, iv));
  ctx_.hub.remember_stream_keys(peer_.ip, ctx_.session_id, keys);
  ctx_.events(stream_keys_ready_event(remote_, ctx_.session_id, keys.fingerprint()));
  SV_TRY(reply(frame, reply_command, Bytes{0x00}));
  own_stream_keys_ = keys;
  return {};
}

Result<> ControlSession::open(const Incoming& frame, std::uint8_t reply_command) {
  std::string text = utf8_lossy(frame.body.bytes());
  const auto first = text.find_first_not_of('\0');
  text = first == std::string::npos ? std::string() : text.substr(first);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  SV_ASSIGN_OR_RETURN(const auto address, parse_wfd_url(text));
  const auto [ip, port] = address;

  std::optional<media::StreamKeys> keys;
  Json key_session_id = nullptr;
  std::string scope = "tv_unprotected_stream";
  if (own_stream_keys_) {
    keys = own_stream_keys_;
    key_session_id = ctx_.session_id;
    scope = "same_control_session";
  } else {
    const auto shared = ctx_.hub.stream_keys_for(peer_.ip);
    if (shared) {
      keys = shared->keys;
      key_session_id = shared->session_id;
      scope = "shared_source_address";
    }
  }
  ctx_.events(media_key_selected_event({
      .remote = remote_,
      .open_session_id = ctx_.session_id,
      .key_session_id = key_session_id,
      .scope = scope,
      .fingerprint = keys ? Json(keys->fingerprint()) : Json(nullptr),
      .encrypted = keys.has_value(),
  }));
  SV_TRY(reply(frame, reply_command, Bytes{0, 0, 0, 0, 0}));
  if (!media_info_announced_) SV_TRY(notify(empty_media_info_notification()));
  OpenedSource opened = ctx_.hub.open_source({ctx_.session_id, peer_.ip, sender_, sequence_});
  ctx_.launcher(CastOpen{
      .rtsp_ip = ip,
      .rtsp_port = port,
      .keys = keys,
      .token = media::SessionToken(ctx_.hub.media_generation(), opened.generation),
      .gate = opened.gate,
  });
  ctx_.events(media_opening_event(ip.to_string() + ":" + std::to_string(port)));
  ctx_.events(media_session_established_event(remote_, opened.generation));
  media_info_announced_ = true;
  return {};
}

Result<> ControlSession::set_volume(const Incoming& frame, std::uint8_t reply_command) {
  std::uint32_t v = 0;
  ByteReader r(frame.body.bytes());
  if (auto raw = r.u32be()) {
    const auto signed_value = static_cast<std::int32_t>(*raw);
    const std::uint32_t asked = signed_value < 0 ? 0 : static_cast<std::uint32_t>(signed_value);
    v = ctx_.hub.receiver_volume().set(asked);
  } else {
    // A body too short to hold a volume changes nothing; the phone is told the volume in force.
    v = ctx_.hub.receiver_volume().get();
  }
  SV_TRY(reply(frame, reply_command, {}));
  SV_TRY(notify(volume_notification(static_cast<std::uint8_t>(v))));
  emit_volume(v, ctx_.events);
  return {};
}

Result<> ControlSession::playback_snapshot(const Incoming& frame, std::uint8_t reply_command) {
  SV_TRY(reply(frame, reply_command, {}));
  const auto source = active_source();
  if (!source) return {};
  const auto playing = decode_playback_state(frame.body.payload(), &ctx_.bodies);
  if (!playing) return {};
  if (ctx_.hub.observe_playback_snapshot(*source, !*playing)) emit_playback(*playing, ctx_.events);
  return {};
}

Result<> ControlSession::playback_state_query(const Incoming& frame, std::uint8_t reply_command) {
  ByteWriter w(5);
  w.u8(0).u32be(ctx_.hub.playback_state_for(ctx_.session_id, peer_.ip));
  return reply(frame, reply_command, w.take());
}

Result<> ControlSession::media_info_report(const Incoming& frame, std::uint8_t reply_command) {
  SV_TRY(reply(frame, reply_command, {}));
  const auto info = decode_media_info(frame.body.payload(), &ctx_.bodies);
  if (const auto source = active_source()) ctx_.hub.observe_media_info(*source, info);
  emit_media_info(info, ctx_.events);
  return {};
}

Result<> ControlSession::position_report(const Incoming& frame, std::uint8_t reply_command) {
  if (const auto source = active_source()) {
    ByteReader r(frame.body.bytes());
    if (const auto position = r.u64be()) {
      const auto [changed, weak_resumed] = ctx_.hub.observe_position(*source, *position);
      if (weak_resumed) emit_playback(true, ctx_.events);
      if (changed) {
        ctx_.events(progress_event(*position));
      }
    }
  }
  return reply(frame, reply_command, {});
}

void ControlSession::unhandled(const Incoming& frame) const {
  ctx_.events(unhandled_trace_event(frame.outer_type, frame.command, frame.value_type,
                                    frame.body.bytes(), kUnhandledHexCut));
}

Result<> ControlSession::play_state_report(const Incoming& frame, std::uint8_t reply_command) {
  const bool paused = frame.command == cmd::kPauseReport;
  SV_TRY(reply(frame, reply_command, {}));
  if (const auto source = active_source()) {
    ctx_.hub.observe_playback(*source, paused);
    emit_playback(!paused, ctx_.events);
  }
  return {};
}

void ControlSession::media_control_ack(const Incoming& frame) const {
  ctx_.events(media_control_ack_event(frame.command, frame.value_type, frame.body.bytes()));
}

Result<> ControlSession::get_volume(const Incoming& frame, std::uint8_t reply_command) {
  const auto v = static_cast<std::uint8_t>(ctx_.hub.receiver_volume().get());
  SV_TRY(reply(frame, reply_command, encode_get_volume_ack(v)));
  emit_volume(v, ctx_.events);
  return {};
}

// Answered by a notification in the session's own sequence, not by a reply.
Result<> ControlSession::reverse_control_ready(const Incoming& /*frame*/,
                                               std::uint8_t /*reply_command*/) {
  SV_TRY(notify(empty_media_info_notification()));
  ctx_.hub.mark_reverse_control_ready(ctx_.session_id);
  media_info_announced_ = true;
  return {};
}

Result<> ControlSession::empty_ack(const Incoming& frame, std::uint8_t reply_command) {
  return reply(frame, reply_command, {});
}

Result<> ControlSession::device_info_query(const Incoming& frame, std::uint8_t reply_command) {
  SV_ASSIGN_OR_RETURN(Bytes info, build_device_info(ctx_.identity));
  SV_TRY(reply(frame, reply_command, std::move(info)));
  ctx_.events(identity_exchanged_event(remote_));
  return {};
}

// Three plain notifications in the fixed value-type slots 5, 6 and 7.
Result<> ControlSession::initial_state_request(const Incoming& /*frame*/,
                                               std::uint8_t reply_command) {
  const std::pair<std::uint32_t, Bytes> notes[] = {
      {5, mode_record()}, {6, empty_media_info_notification()}, {7, state_record()}};
  for (const auto& [value_type, body] : notes) {
    SV_TRY(queue(outgoing(reply_command, Mode::kPlain, value_type, body)));
  }
  return {};
}

Result<> ControlSession::fixed_status_query(const Incoming& frame, std::uint8_t reply_command) {
  return reply(frame, reply_command, Bytes{0, 0, 0, 0, 1});
}

Result<> ControlSession::version_query(const Incoming& frame, std::uint8_t reply_command) {
  Bytes version = to_bytes("2.1.5071614");
  version.push_back(0);
  return reply(frame, reply_command, std::move(version), Mode::kPlain);
}

Result<> ControlSession::play_source(const Incoming& frame, std::uint8_t reply_command) {
  SV_TRY(reply(frame, reply_command, {}));
  ctx_.hub.mark_play_source_registered(ctx_.session_id);
  auto content = parse_json_payload(frame.body.payload(), &ctx_.bodies);
  ctx_.events(play_source_event(content ? std::move(*content) : Json(nullptr)));
  return {};
}

Result<> ControlSession::source_info(const Incoming& frame, std::uint8_t reply_command) {
  SV_TRY(reply(frame, reply_command, {}));
  emit_source_info(frame.body.payload(), ctx_.events, &ctx_.bodies);
  ctx_.events(capabilities_exchanged_event(remote_));
  return {};
}

std::span<const ControlSession::CommandRoute> ControlSession::routes(std::uint8_t outer_type) {
  using S = ControlSession;
  // Frames of every outer type but kOuterReport.
  static constexpr CommandRoute kCommands[] = {
      {cmd::kStart, cmd::kStartAck, &S::start},
      {cmd::kSafetyAuth, cmd::kSafetyAuthAck, &S::safety_auth},  // answered once acknowledged
      {cmd::kSafetyAuthAck, cmd::kSafetyAuthAck, &S::safety_auth_ack},
      {cmd::kPauseReport, cmd::kPauseReportAck, &S::play_state_report},
      {cmd::kResumeReport, cmd::kResumeReportAck, &S::play_state_report},
      {cmd::kSetVolume, cmd::kSetVolumeAck, &S::set_volume},
      {cmd::kGetVolume, cmd::kGetVolumeAck, &S::get_volume},
      {cmd::kMediaInfoReport, cmd::kMediaInfoReportAck, &S::media_info_report},
      {cmd::kReverseControlReady, cmd::kNotify, &S::reverse_control_ready},
      {cmd::kEmptyAckRequest, cmd::kEmptyAck, &S::empty_ack},
      {cmd::kPlaybackStateQuery, cmd::kPlaybackState, &S::playback_state_query},
      {cmd::kDeviceInfoQuery, cmd::kDeviceInfo, &S::device_info_query},
      {cmd::kInitialStateRequest, cmd::kNotify, &S::initial_state_request},
      {cmd::kFixedStatusQuery, cmd::kFixedStatus, &S::fixed_status_query},
      {cmd::kVersionQuery, cmd::kVersion, &S::version_query},
      {cmd::kPlaySource, cmd::kPlaySourceAck, &S::play_source},
      {cmd::kPositionReport, cmd::kPositionReportAck, &S::position_report},
      {cmd::kSourceInfo, cmd::kSourceInfoAck, &S::source_info},
      {cmd::kPlaybackSnapshot, cmd::kPlaybackSnapshotAck, &S::playback_snapshot},
      {cmd::kSetMirrorKey, cmd::kSetMirrorKeyAck, &S::set_mirror_key},
  };
  static constexpr CommandRoute kReports[] = {
      {cmd::kReportPlaybackSnapshot, cmd::kReportPlaybackSnapshotAck, &S::playback_snapshot},
      {cmd::kReportPlaybackStateQuery, cmd::kReportPlaybackState, &S::playback_state_query},
      {cmd::kReportMediaInfo, cmd::kReportMediaInfoAck, &S::media_info_report},
  };
  if (outer_type == kOuterReport) return kReports;
  return kCommands;
}

Result<> ControlSession::handle(const Incoming& frame) {
  for (const CommandRoute& route : routes(frame.outer_type)) {
    if (route.command == frame.command) return (this->*route.handler)(frame, route.reply);
  }
  if (frame.outer_type != kOuterReport &&
      std::ranges::find(kMediaControlAcks, frame.command) != std::end(kMediaControlAcks)) {
    media_control_ack(frame);
    return {};
  }
  unhandled(frame);
  return {};
}

namespace {

// Whether the session's own end shuts its connection down at once, instead of leaving the writer
// to write what is queued and close it: when the writer has failed (the channel is closed) or
// the phone does not read what is queued (the channel is full).
bool ends_without_writing(const Error& error) {
  return error.kind() == ErrorKind::kClosedChannel || error.kind() == ErrorKind::kChannelFull;
}

}  // namespace

Error run_control_session(SessionContext context, Fd connection) {
  const std::uint64_t session_id = context.session_id;
  const ControlHub hub = context.hub;
  const EventSink events = context.events;
  const ByteBudget bodies = context.bodies;
  const int fd = connection.get();
  if (auto r = set_nonblocking(fd, false); !r) {
    return std::move(r).error().context("restore blocking ZeDidi control socket");
  }
  set_tcp_nodelay(fd);
  (void)set_recv_timeout(fd, std::chrono::microseconds(0));
  (void)set_send_timeout(fd, kControlWriteTimeout);
  // A phone that left the network without closing is noticed within about two minutes.
  (void)set_tcp_keepalive(fd, std::chrono::seconds(60), std::chrono::seconds(10), 6);
  auto local = local_address(fd);
  if (!local) return std::move(local).error().context("read ZeDidi local address");
  auto peer = peer_address(fd);
  if (!peer) return std::move(peer).error().context("read ZeDidi peer address");
  const std::array<std::uint8_t, 16> cipher_key =
      control_cipher_key(generate_auth_key(*local, *peer));
  auto [sender, receiver] = make_bounded_channel<Outgoing>(kMaxQueuedFrameBytes, &queued_frame_bytes);
  auto clone = connection.duplicate();
  if (!clone) return std::move(clone).error().context("clone ZeDidi control socket");
  auto write_stalled = std::make_shared<std::atomic<bool>>(false);
  ControlWriterParams writer_params{.cipher_key = cipher_key,
                                    .events = events,
                                    .clock = hub.clock(),
                                    .write_stalled = write_stalled,
                                    .open = hub.track_connection(session_id)};
  if (auto writer = spawn_control_writer(session_id, std::move(*clone), std::move(receiver),
                                         std::move(writer_params));
      !writer) {
    return std::move(writer).error();
  }

  Outgoing first =
      outgoing(cmd::kReceiverCode, Mode::kPlain, 4, to_bytes(receiver_code(context.identity.id_code)));
  if (auto r = sender.send(std::move(first)); !r) return std::move(r).error();

  auto sequence = std::make_shared<std::atomic<std::uint32_t>>(8);
  hub.register_control_route({session_id, peer->ip, sender, sequence});
  ControlSession session(std::move(context), {.local = *local, .peer = *peer}, std::move(sender),
                         std::move(sequence),
                         random_hex_32());
  ControlCipher receive_cipher(cipher_key);
  const FrameSource source{
      .read = [fd, clock = hub.clock()](std::span<std::uint8_t> buf,
                                        std::optional<Clock::time_point> deadline)
          -> Result<std::size_t> { return read_some_until(fd, buf, *clock, deadline); },
      .bodies = bodies,
      .clock = hub.clock(),
  };
  // From here on the writer closes the connection: once the session has ended (its senders are
  // gone) and it has written what the session queued, by its write deadline. An exception leaving
  // the loop ends the session the same way.
  Error ended = [&]() -> Error {
    for (;;) {
      auto frame = read_incoming(source, receive_cipher);
      if (!frame) {
        // The writer shuts the socket down when a write stays blocked: that is why the read ended.
        if (write_stalled->load(std::memory_order_acquire)) return Error::msg(write_stall_text());
        return std::move(frame).error();
      }
      hub.note_activity(session_id);
      events(incoming_trace(*frame));
      if (auto handled = session.handle(*frame); !handled) return std::move(handled).error();
    }
  }();
  // A writer that has failed or stalls on a phone that does not read is not waited for.
  if (ends_without_writing(ended)) shutdown_both(fd);
  return ended;
}

}  // namespace sonvale::control
