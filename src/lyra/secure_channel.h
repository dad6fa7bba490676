#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/crypto/secret.h"
#include "core/error.h"
#include "lyra/frames.h"
#include "lyra/peer_session.h"

// The Lyra secure channel: a P-256 ECDH handshake whose secret HKDF-SHA256 turns into the
// session's AES-256-GCM key, and sealed payloads of nonce (12), ciphertext and tag (16).
namespace sonvale::lyra {

inline constexpr std::size_t kSealedOverhead = 28;
inline constexpr const char* kCipherSuite = "P-256/HKDF-SHA256/AES-256-GCM";

// The plaintext of sealed bytes; fails with "encrypted Lyra payload is too short",
// "initialize Lyra AES-GCM" or "decrypt Lyra logical payload".
[[nodiscard]] Result<Bytes> open_sealed(const Key256& key, ByteSpan sealed);

// Opens sealed bytes from the session's peer: under its `next_key` first, which then takes the
// place of `session_key`, else under `session_key`. Either marks the key as one the peer holds.
// Fails as open_sealed does (with the failure under `session_key`), and with "encrypted logical
// frame before ECDH" when the session has no key.
[[nodiscard]] Result<Bytes> open_sealed_frame(PeerSession& session, ByteSpan sealed);

// A fresh random nonce, the ciphertext and the tag.
[[nodiscard]] Result<Bytes> seal(const Key256& key, ByteSpan plaintext);

// A logical frame echoing `outer` whose inner frame is `plaintext` sealed under `key`, sealed in
// place in the frame's one buffer. Fails as seal and wrap_logical do.
[[nodiscard]] Result<Bytes> sealed_logical(const Key256& key, const OuterScalars& outer,
                                           ByteSpan plaintext);

struct AuthReply {
  Bytes frame;
  std::uint64_t key_index = 0;
};

// Answers a handshake message (the message of a frame-type-6 inner frame) with the receiver's
// ephemeral key and nonce, and stores the derived key in the session: as its `session_key` when
// it has none, else as its `next_key` (replacing an earlier one there). On any failure the
// session is unchanged.
[[nodiscard]] Result<AuthReply> build_auth_server_notify(const OuterScalars& outer, ByteSpan message,
                                                         PeerSession& session);

// The session key for a handshake: HKDF-SHA256 with the channel's salt over the shared secret,
// info the client nonce then the server nonce.
[[nodiscard]] Result<Key256> derive_session_key(const Secret<32>& shared, ByteSpan client_nonce,
                                                ByteSpan server_nonce);

}  // namespace sonvale::lyra
