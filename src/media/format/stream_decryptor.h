#pragma once

#include <cstddef>
#include <span>

#include "core/bytes.h"
#include "core/crypto.h"
#include "media/format/stream_keys.h"

namespace sonvale::media {

// Decrypts the encrypted start of the audio PES payloads of one cast: AES-128-CBC over the
// first whole blocks, at most 256 bytes, each PES starting again from the current IV. A PES
// header may renew that IV for its own and every later payload. Owned by the reader thread.
class StreamDecryptor {
 public:
  static constexpr std::size_t kMaxDecryptedBytes = 256;

  explicit StreamDecryptor(const StreamKeys& keys) : cipher_(keys.aes_key), iv_(keys.aes_iv) {}

  void renew_iv(const AesBlock& iv) { iv_ = iv; }
  const AesBlock& iv() const { return iv_; }

  // Whether `payload`, which would be decrypted from `iv`, came in the clear: its bytes as
  // received open with a 48000 Hz ADTS header and its first block, decrypted into a scratch copy,
  // does not. About one ciphertext in 2^18 opens with such a header by chance; its decryption
  // then opens with the real one, so it is still taken as encrypted. A payload shorter than one
  // block has nothing to decrypt and is judged by its bytes as received alone.
  bool arrived_plain(ByteSpan payload, const AesBlock& iv);

  // Decrypts the start of `payload` in place. Whole blocks under a valid key cannot fail; should
  // the library fail all the same, the bytes stay as received.
  void decrypt_start(std::span<std::uint8_t> payload);

 private:
  Aes128CbcDecryptor cipher_;  // the key, expanded once for the whole cast
  AesBlock iv_;
};

}  // namespace sonvale::media
