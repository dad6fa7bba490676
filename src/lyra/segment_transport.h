#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/amplification_limit.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/udp_socket.h"
#include "lyra/handshake_admission.h"
#include "lyra/peer_session.h"
#include "lyra/segment.h"

namespace sonvale::lyra {

// Bounds on what peers can make the transport hold. A spoofed source can create sessions and
// replies at will, so every table has a cap and the reply bytes have an overall budget.
struct TransportLimits {
  // Sessions whose peer has not sealed a frame under our key: enough that a phone which answers
  // every 100 ms keeps its session while 10 000 forged sources a second come and go.
  std::size_t max_unproven_sessions = 4096;
  // Sessions whose peer has (only a reader of our handshake reply can).
  std::size_t max_proven_sessions = 256;
  std::size_t max_cached_replies = 64;     // per session, oldest dropped
  std::size_t max_pending_replies = 64;    // per session, oldest dropped
  std::size_t max_reply_bytes = 8u << 20;  // cached plus pending segments of all sessions
  // What sessions that have proven nothing keep of what their peers sent (the account of a
  // physical sync, up to a datagram long); beyond it the least recently active of them go.
  std::size_t max_unproven_kept_bytes = 4u << 20;
  std::size_t max_budget_addresses = 1024;  // send budgets of addresses (AmplificationLimit)
  // Three times what arrived plus a 4 KiB allowance, which an address gets at most once in five
  // minutes, and all addresses together 16 times a second; 512 bytes otherwise.
  AmplificationPolicy budget{.factor = 3,
                             .allowance = 4096,
                             .regain_per_second = 0,
                             .allowance_period = std::chrono::minutes(5),
                             .allowances_per_second = 16,
                             .spare_allowance = 512};
  AdmissionPolicy handshakes;
};

inline constexpr auto kResendInterval = std::chrono::milliseconds(250);
inline constexpr std::uint8_t kMaxTransmissions = 8;
// How long a sealed frame that opened under our key lets a session be served beyond its
// address's budget. A reply that goes out kMaxTransmissions times unacknowledged ends it sooner:
// whoever holds the address now does not read what is sent to it.
inline constexpr auto kProofLifetime = std::chrono::seconds(30);
// A peer that acknowledges a reply and, within kResendInterval, pushes what gets the very same
// reply again has made one turn of answering our replies (another receiver, a reflecting host).
// After this many turns in a row its replies are no longer sent, which ends the exchange.
inline constexpr std::uint8_t kMaxEchoTurns = 8;
// How often one session may draw on the reserve of key agreements.
inline constexpr auto kKeyAgreementSpacing = std::chrono::seconds(1);

// Handles the payload of one new push: a failure, nothing to send, or reply bytes.
using FrameHandler =
    std::function<Result<std::optional<Bytes>>(ByteSpan payload, PeerSession& session, SocketAddrV4 peer)>;
// Whether a push asks for work that costs far more than reading it (a key agreement), on the
// session it would be handled on.
using CostlyFrame = std::function<bool(ByteSpan payload, const PeerSession& session)>;

// What the transport hands pushes to.
struct FrameHandlers {
  FrameHandlers(FrameHandler handle_frame, CostlyFrame is_costly = {})
      : handle(std::move(handle_frame)), costly(std::move(is_costly)) {}

  FrameHandler handle;
  CostlyFrame costly;  // none: no push is costly
};

// The segment layer of the Lyra server: one session per peer socket address, every push
// acknowledged, each new push handed to the frame handler, replies cached per pushed `sn` and
// resent every 250 ms until acknowledged (8 transmissions at most). Until the peer has sealed a
// frame under our key (see Proof), a push with another `conv` than the session's starts a fresh
// conversation: its cache and pending replies go, its reply numbers restart at 0, its
// PeerSession stays. Once it has, anyone can still send a push of another conv from its
// address, so such pushes are handled on the side (SideConversation): the sealed conversation
// keeps its reply numbers, replies, resends and PeerSession; a conversation on the side in which
// the peer seals a frame becomes the session's, with its own PeerSession (a phone that restarts
// its transport on the same port). Single-threaded: the server thread owns it.
//
// Against a hostile link:
// - Only a push whose frame does not fail creates a session; acks and other commands from an
//   unknown address are ignored.
// - A session is validated once it acknowledges one of its replies. Until then nothing to it is
//   resent. An acknowledgement proves nothing else: a reply's sn is 0 on a new session and the
//   rest of the header is the peer's or the wall clock's, so a spoofer can forge it without
//   seeing the reply.
// - Proof: a frame sealed under the key of our handshake reply, which only a reader of that reply
//   can make. A session is served beyond its address's AmplificationLimit budget, in the
//   conversation of that frame only, for kProofLifetime after its last such frame, and no longer
//   once a reply sent in full has gone out kMaxTransmissions times without an acknowledgement; a
//   reply first sent while it was goes out its transmissions in full. What a proven session is sent
//   takes what its address's budget holds, so what arrived meanwhile earns nothing later.
//   Everything else sent to an address stays within the budget.
// - Sessions whose peer never sealed a frame under our key and those whose peer did are kept in
//   two tables of their own; a new session takes the place of the least recently active one
//   without proof, so no number of spoofed sources pushes out a peer that has shown it holds its
//   key, and a phone on its way through the handshake keeps its session as long as it answers
//   within max_unproven_sessions new sources. A peer that seals its first frame takes the place
//   of one with proof when that table is full: the least recently active of those of the
//   addresses that hold the most of them (its own counted), so that a host that opens sessions
//   of its own on many ports pushes out its own, not a phone's.
// - A push that asks for a key agreement is handled only as HandshakeAdmission allows; one it
//   refuses is dropped unread and unacknowledged, as if lost, so that a phone's transport sends
//   it again. A session that has acknowledged a reply or holds proof draws on the admission's
//   reserve, once every kKeyAgreementSpacing; no source, proven or not, makes the server do more
//   key agreements than the admission's rate. Acknowledgements and every other push are handled
//   as they come.
// - When the reply bytes are over budget, the session holding the most gives up its oldest.
// - A peer that answers our replies (kMaxEchoTurns) gets acknowledgements only: its replies are
//   cached, neither sent nor resent, until a reply differs or a turn is slower. A copy of the
//   reply sent last coming back from its address is ignored, as no push of that peer.
class SegmentTransport {
 public:
  SegmentTransport(DatagramSocket& socket, std::shared_ptr<const Clock> clock, EventSink events,
                   FrameHandlers handlers, TransportLimits limits = {});

  // Reports the datagram ("lyra_packet_received") and handles its whole segments in order.
  void on_datagram(ByteSpan datagram, SocketAddrV4 from);
  // Sends again, earliest deadline first, every pending reply due at `now`; forgets those sent 8
  // times. Visits only what is due. Returns how many it sent.
  std::size_t resend_due(Clock::time_point now);

  std::size_t session_count() const { return by_address_.size(); }
  std::size_t pending_count() const { return deadlines_.size(); }
  std::size_t cached_count() const;
  // Bytes of cached and pending reply segments, each entry counted.
  std::size_t held_bytes() const { return held_bytes_; }
  const PeerSession* find_session(SocketAddrV4 peer) const;
  // Whether the session of `peer` is served beyond its address's budget at `now`.
  bool is_proven(SocketAddrV4 peer, Clock::time_point now) const;

 private:
  using SegmentPtr = std::shared_ptr<const Bytes>;
  struct Peer;
  using PeerList = std::list<Peer>;  // most recently active first
  // Pending replies of every session by deadline; each names its session and reply `sn`.
  using Deadlines = std::multimap<Clock::time_point, std::pair<Peer*, std::uint32_t>>;
  struct CachedReply {
    SegmentPtr segment;
    std::uint64_t order = 0;
  };
  struct PendingReply {
    SegmentPtr segment;
    Deadlines::iterator deadline;
    std::uint8_t count = 0;
    std::uint64_t order = 0;
    bool proven = false;  // first sent to a proven session: every transmission is served in full
  };
  // The reply sent (or held back) last on a session, for telling a peer that answers our replies
  // (its segment may leave the cache sooner).
  struct LastReply {
    SegmentHeader header;
    std::size_t payload_hash = 0;  // of its len payload bytes
    Clock::time_point at;
    bool acknowledged = false;
  };
  // A conversation of another conv than the one in which a session's peer sealed a frame: its
  // frames are handled on a PeerSession of their own; its replies go out once, within the
  // address's budget, and are neither cached nor resent.
  struct SideConversation {
    explicit SideConversation(std::uint32_t c) : conv(c) {}
    std::uint32_t conv;
    std::uint32_t next_sequence = 0;
    PeerSession session;
  };
  // The two tables of sessions: without and with a sealed frame under our key.
  enum Standing : std::size_t { kUnproven, kKeyHolder, kStandings };
  struct Peer {
    PeerList::iterator self;  // stays valid when the session moves between lists
    SocketAddrV4 address;
    PeerSession session;
    std::optional<std::uint32_t> conv;
    std::unordered_map<std::uint32_t, CachedReply> sent_replies;  // by the peer's push sn
    std::map<std::uint32_t, PendingReply> pending;                // by our reply sn
    std::uint32_t next_sequence = 0;
    bool validated = false;  // has acknowledged one of our replies
    std::optional<Clock::time_point> last_key_agreement;  // admitted for this session
    // Served beyond the address's budget before this instant (see kProofLifetime), in the
    // conversation of `sealed_conv` only.
    Clock::time_point proven_until{};
    std::optional<std::uint32_t> sealed_conv;  // of the last push whose sealed frame opened
    // Pushes of another conv than `sealed_conv` (the latest such conv).
    std::optional<SideConversation> unsealed;
    Standing standing = kUnproven;
    Clock::time_point last_active;
    std::size_t held_bytes = 0;
    // Counted in unproven_kept_bytes_: the account of `session` while unproven, and that of
    // the side conversation.
    std::size_t kept_bytes = 0;
    std::optional<LastReply> last_reply;
    std::uint8_t echo_turns = 0;
  };

  Peer* find_peer(SocketAddrV4 from);
  bool proven(const Peer& peer) const { return proven_at(peer, now_); }
  static bool proven_at(const Peer& peer, Clock::time_point now) {
    return now < peer.proven_until && peer.conv == peer.sealed_conv;
  }
  Peer& admit(Peer&& fresh);
  // Drops the least recently active session of `standing` other than `keep`; false when there
  // is none.
  bool drop_least_recent(Standing standing, const Peer* keep);
  // Drops a session with proof to make room for `joining`: the least recently active of those of
  // the addresses that hold the most, `joining` counted; false when there is none.
  bool drop_from_largest_share(const Peer& joining);
  void drop_peer(PeerList::iterator it);
  // Marks activity and moves the session to the front of the list its standing now names.
  void touch(Peer& peer);
  // Counts what an unproven session keeps of its peer's bytes and makes room below the bound.
  void count_kept(Peer& peer);
  void handle_push(Peer* known, SocketAddrV4 from, const Segment& segment);
  // The segment of `reply` to `push`, numbered `next_sequence` (then counted on), or nothing
  // when no datagram carries it (reported as the frame's failure; no number taken).
  std::optional<Bytes> reply_segment(SocketAddrV4 from, const Segment& push, const Bytes& reply,
                                     std::uint32_t& next_sequence);
  void handle_ack(Peer& peer, const SegmentHeader& header);
  void store_reply(Peer& peer, std::uint32_t push_sn, std::uint32_t reply_sn, SegmentPtr segment,
                   bool resend);
  // Records `reply` as the one sent last; whether it is one more turn of a peer answering our
  // replies and must not go out.
  bool echo_turn(Peer& peer, const Bytes& reply);
  void clear_replies(Peer& peer);
  void erase_cached(Peer& peer, std::unordered_map<std::uint32_t, CachedReply>::iterator it);
  void erase_pending(Peer& peer, std::map<std::uint32_t, PendingReply>::iterator it);
  void hold(Peer& peer, std::size_t bytes);
  void release(Peer& peer, std::size_t bytes);
  bool make_room(std::size_t needed);
  // Sends unless the peer is not proven and its address's budget is spent; failures are ignored.
  void send(ByteSpan bytes, SocketAddrV4 to, bool proven);
  void frame_failed(SocketAddrV4 peer, const Error& error, ByteSpan payload);

  DatagramSocket& socket_;
  std::shared_ptr<const Clock> clock_;
  EventSink events_;
  FrameHandlers handlers_;
  TransportLimits limits_;
  std::array<PeerList, kStandings> peers_;
  std::unordered_map<std::uint64_t, PeerList::iterator> by_address_;
  std::set<std::pair<std::size_t, Peer*>> by_weight_;  // sessions holding reply bytes
  Deadlines deadlines_;
  AmplificationLimit amplification_;
  HandshakeAdmission admission_;
  Clock::time_point now_;  // of the datagram or the resend pass in hand
  std::size_t held_bytes_ = 0;
  std::size_t unproven_kept_bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace sonvale::lyra
