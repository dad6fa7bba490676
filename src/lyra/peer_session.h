#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/crypto/secret.h"

namespace sonvale::lyra {

// What the Lyra channel knows of one peer socket address beyond its segments: written by the
// frame handler, kept across conversations, owned by the server thread.
struct PeerSession {
  std::optional<std::uint64_t> client_channel_id;
  std::optional<std::uint64_t> server_channel_id;
  Bytes account;
  // The AES-256-GCM key of the secure channel; replies are sealed under it. The first successful
  // handshake sets it; a later one only sets `next_key`, which takes its place when a sealed
  // frame from the peer opens under it (open_sealed_frame).
  std::optional<Key256> session_key;
  // The key of the latest handshake on a session that already had one, until a sealed frame
  // shows the peer holds it: anyone can send a handshake from the peer's address, so it must not
  // take a channel the peer still uses.
  std::optional<Key256> next_key;
  // Whether a sealed frame from the peer has opened under `session_key`: it then holds the key
  // too, so it has read our handshake reply, which a spoofed source never does.
  bool key_confirmed = false;
  // Sealed frames from the peer that opened, under either key.
  std::uint64_t sealed_frames = 0;
};

}  // namespace sonvale::lyra
