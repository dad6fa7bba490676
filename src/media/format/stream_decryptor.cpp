#include "media/format/stream_decryptor.h"

#include <algorithm>

#include "media/format/adts.h"

namespace sonvale::media {

bool StreamDecryptor::arrived_plain(ByteSpan payload, const AesBlock& iv) {
  if (!starts_with_48k_adts_header(payload)) return false;
  AesBlock scratch{};
  if (payload.size() < scratch.size()) return true;
  std::copy_n(payload.begin(), scratch.size(), scratch.begin());
  // Should the library fail on a whole block under a valid key, the bytes as received decide.
  if (!cipher_.decrypt_in_place(iv, scratch)) return true;
  return !starts_with_48k_adts_header(scratch);
}

void StreamDecryptor::decrypt_start(std::span<std::uint8_t> payload) {
  const std::size_t d = std::min(payload.size(), kMaxDecryptedBytes) / 16 * 16;
  (void)cipher_.decrypt_in_place(iv_, payload.first(d));
}

}  // namespace sonvale::media
