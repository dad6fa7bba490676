#include "protocol/control_frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"

namespace sonvale::control {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t byte_swap(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

}  // namespace

std::uint32_t crc32_mpeg2(ByteSpan data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xffu];
  return crc;
}

bool is_encrypted_body(ByteSpan body) {
  return body.size() >= kEncryptedMarker.size() &&
         std::equal(kEncryptedMarker.begin(), kEncryptedMarker.end(), body.begin());
}

Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> raw) {
  if (raw[0] != kFrameMagic) {
    return fail(Error::msg("invalid ZeDidi control header " + hex_lower(raw)));
  }
  ByteReader r(ByteSpan(raw).subspan(1));
  FrameHeader h;
  h.outer_type = *r.u8();
  h.command = *r.u8();
  h.value_type = *r.u16be();
  h.body_length = *r.u32be();
  if (h.body_length > kMaxFrameBody) {
    return fail(Error::msg(fmt::format("invalid ZeDidi body length {}", h.body_length)));
  }
  return h;
}

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const FrameHeader& header) {
  ByteWriter w(kFrameHeaderSize);
  w.u8(kFrameMagic).u8(header.outer_type).u8(header.command).u16be(header.value_type).u32be(
      header.body_length);
  std::array<std::uint8_t, kFrameHeaderSize> out{};
  std::memcpy(out.data(), w.view().data(), out.size());
  return out;
}

namespace {

// An encrypted body: the marker, the padding length (1), the checksum (u32 little-endian) of the
// ciphertext, then the ciphertext, whole blocks of at least one.
constexpr std::size_t kCipherBlock = std::tuple_size_v<AesBlock>;
constexpr std::size_t kPaddingLengthAt = kEncryptedMarker.size();
constexpr std::size_t kChecksumAt = kPaddingLengthAt + 1;
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kEncryptedHead = kChecksumAt + kChecksumSize;
constexpr std::size_t kMinEncryptedBody = kEncryptedHead + kCipherBlock;

// Zero bytes that pad `plain` bytes to whole blocks: a full block when already aligned.
std::uint8_t padding_of(std::size_t plain) {
  return static_cast<std::uint8_t>(kCipherBlock - plain % kCipherBlock);
}

// The last ciphertext block of whole `blocks`: the IV of the next body.
AesBlock last_block(std::span<const std::uint8_t> blocks) {
  AesBlock block{};
  std::memcpy(block.data(), blocks.data() + blocks.size() - kCipherBlock, kCipherBlock);
  return block;
}

// A wrapper entry: key length (1), key, entry type (u32 little-endian), data length (1), data.
constexpr std::uint32_t kWrapperEntryType = 30;
constexpr std::size_t kWrapperLengthField = 1;
constexpr std::size_t kWrapperTypeField = 4;
constexpr std::size_t kWrapperOverhead = 2 * kWrapperLengthField + kWrapperTypeField;
constexpr std::size_t kMaxWrapped = 255;

std::size_t wrapped_size(std::size_t key, std::size_t data) {
  return key + data + kWrapperOverhead;
}

Result<> check_wrappable(ByteSpan key, ByteSpan data) {
  if (key.size() > kMaxWrapped || data.size() > kMaxWrapped) {
    return fail(Error::msg("ZeDidi wrapped payload exceeds one-byte length field"));
  }
  return {};
}

// Lays the wrapper entry of `key` and `data` (check_wrappable) out over `out`, which is
// wrapped_size bytes long.
void put_wrapped(std::span<std::uint8_t> out, ByteSpan key, ByteSpan data) {
  std::size_t at = 0;
  const auto put = [&](ByteSpan bytes) {
    if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
    at += bytes.size();
  };
  const std::array<std::uint8_t, kWrapperLengthField> key_length{
      static_cast<std::uint8_t>(key.size())};
  std::array<std::uint8_t, kWrapperTypeField> entry_type{};
  for (std::size_t i = 0; i < entry_type.size(); ++i) {
    entry_type[i] = static_cast<std::uint8_t>(kWrapperEntryType >> (8 * i));
  }
  const std::array<std::uint8_t, kWrapperLengthField> data_length{
      static_cast<std::uint8_t>(data.size())};
  put(key_length);
  put(key);
  put(entry_type);
  put(data_length);
  put(data);
}

}  // namespace

Bytes ControlCipher::encrypt(ByteSpan plaintext) {
  const std::uint8_t pad = padding_of(plaintext.size());
  Bytes body(kEncryptedHead + plaintext.size() + pad, 0);
  if (!plaintext.empty()) std::memcpy(body.data() + kEncryptedHead, plaintext.data(), plaintext.size());
  seal(body, pad);
  return body;
}

void ControlCipher::seal(std::span<std::uint8_t> body, std::uint8_t pad) {
  const std::span<std::uint8_t> blocks = body.subspan(kEncryptedHead);
  // Whole blocks by construction, so the block cipher cannot refuse the input.
  (void)aes128_cbc_encrypt_in_place(key_, iv_, blocks);
  iv_ = last_block(blocks);
  const std::uint32_t crc = crc32_mpeg2(blocks);
  std::memcpy(body.data(), kEncryptedMarker.data(), kEncryptedMarker.size());
  body[kPaddingLengthAt] = pad;
  for (std::size_t i = 0; i < kChecksumSize; ++i) {
    body[kChecksumAt + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
}

Result<Bytes> ControlCipher::decrypt(ByteSpan body) {
  return decrypt(Bytes(body.begin(), body.end()));
}

Result<Bytes> ControlCipher::decrypt(Bytes&& body) {
  const std::size_t len = body.size();
  if (len < kMinEncryptedBody || (len - kEncryptedHead) % kCipherBlock != 0) {
    return fail(Error::msg(fmt::format("invalid encrypted ZeDidi body length {}", len)));
  }
  const std::span<std::uint8_t> cipher = std::span(body).subspan(kEncryptedHead);
  ByteReader head(ByteSpan(body).subspan(kPaddingLengthAt, kEncryptedHead - kPaddingLengthAt));
  const std::uint8_t pad = *head.u8();
  const std::uint32_t received = *head.u32le();
  const std::uint32_t computed = crc32_mpeg2(cipher);
  if (received != computed) {
    return fail(Error::msg(fmt::format(
        "ZeDidi encrypted-body integrity mismatch: received {:08x}, expected {:08x}",
        byte_swap(received), byte_swap(computed))));
  }
  const AesBlock next_iv = last_block(cipher);
  SV_TRY(aes128_cbc_decrypt_in_place(key_, iv_, cipher));
  if (pad < 1 || pad > kCipherBlock) {
    return fail(Error::msg(fmt::format("invalid ZeDidi zero-padding length {}", pad)));
  }
  body.erase(body.end() - pad, body.end());
  body.erase(body.begin(), body.begin() + kEncryptedHead);
  iv_ = next_iv;
  return std::move(body);
}

Result<Bytes> wrap_payload(ByteSpan key, ByteSpan data) {
  SV_TRY(check_wrappable(key, data));
  Bytes out(wrapped_size(key.size(), data.size()));
  put_wrapped(out, key, data);
  return out;
}

Result<WrapperEntry> unwrap_payload(ByteSpan body) {
  if (body.empty()) return fail(Error::msg("empty ZeDidi wrapper"));
  ByteReader r(body);
  const std::uint8_t k = *r.u8();
  if (std::size_t{k} + kWrapperTypeField + kWrapperLengthField > r.remaining()) {
    return fail(Error::msg("truncated ZeDidi wrapper"));
  }
  WrapperEntry entry;
  entry.key = *r.bytes(k);
  entry.entry_type = *r.u32le();
  const std::uint8_t d = *r.u8();
  auto data = r.bytes(d);
  if (!data) return fail(Error::msg("truncated ZeDidi wrapped data"));
  entry.data = *data;
  return entry;
}

PayloadView view_payload(ByteSpan body) {
  PayloadView view{.body = body, .entry = std::nullopt, .json = body};
  if (auto entry = unwrap_payload(body)) {
    view.entry = *entry;
    if (body[0] < 9) view.json = entry->data;
  }
  return view;
}

JsonTree parse_json_payload(const PayloadView& payload, const ByteBudget* shared) {
  if (payload.json.empty()) return {};
  return parse_json_strict(payload.json, shared);
}

JsonTree parse_json_payload(ByteSpan body, const ByteBudget* shared) {
  return parse_json_payload(view_payload(body), shared);
}

IncomingBody::IncomingBody(Bytes decoded) : bytes_(std::move(decoded)) {
  const PayloadView view = view_payload(bytes_);
  if (view.entry) {
    entry_ = EntryRanges{.key = range_of(view.entry->key),
                         .entry_type = view.entry->entry_type,
                         .data = range_of(view.entry->data)};
  }
  json_ = range_of(view.json);
}

PayloadView IncomingBody::payload() const {
  PayloadView view{.body = bytes_, .entry = std::nullopt, .json = at(json_)};
  if (entry_) {
    view.entry = WrapperEntry{
        .key = at(entry_->key), .entry_type = entry_->entry_type, .data = at(entry_->data)};
  }
  return view;
}

IncomingBody::Range IncomingBody::range_of(ByteSpan part) const {
  return Range{.offset = static_cast<std::size_t>(part.data() - bytes_.data()),
               .size = part.size()};
}

ByteSpan IncomingBody::at(Range range) const {
  return ByteSpan(bytes_).subspan(range.offset, range.size);
}

Result<DecodedBody> decode_received_body(std::uint8_t outer_type, Bytes body,
                                         ControlCipher& receive_cipher) {
  if (is_encrypted_body(body)) {
    SV_ASSIGN_OR_RETURN(Bytes plain, receive_cipher.decrypt(std::move(body)));
    return DecodedBody{std::move(plain), true};
  }
  if (outer_type == kOuterWrapped) {
    SV_ASSIGN_OR_RETURN(const WrapperEntry entry, unwrap_payload(body));
    // The data lies behind the key, so a forward copy onto the front never overwrites what it has
    // yet to copy.
    std::copy(entry.data.begin(), entry.data.end(), body.begin());
    body.resize(entry.data.size());
  }
  return DecodedBody{std::move(body), false};
}

Result<Bytes> encode_frame_body(const Outgoing& message, ControlCipher& send_cipher) {
  using Mode = Outgoing::Mode;
  if (message.mode > Mode::kWrappedEncrypted) return fail(Error::msg("unknown ZeDidi message mode"));
  const bool wrapped = message.mode == Mode::kWrapped || message.mode == Mode::kWrappedEncrypted;
  const bool encrypted = message.mode == Mode::kEncrypted || message.mode == Mode::kWrappedEncrypted;
  const ByteSpan key = as_bytes(message.wrapper_key);
  const ByteSpan data(message.body);
  if (wrapped) SV_TRY(check_wrappable(key, data));
  const std::size_t plain = wrapped ? wrapped_size(key.size(), data.size()) : data.size();
  const std::uint8_t pad = encrypted ? padding_of(plain) : 0;
  const std::size_t head = encrypted ? kEncryptedHead : 0;
  Bytes body(head + plain + pad, 0);
  const std::span<std::uint8_t> plain_part = std::span(body).subspan(head, plain);
  if (wrapped) {
    put_wrapped(plain_part, key, data);
  } else if (!data.empty()) {
    std::memcpy(plain_part.data(), data.data(), data.size());
  }
  if (encrypted) send_cipher.seal(body, pad);
  return body;
}

std::size_t queued_frame_bytes(const Outgoing& message) {
  using Mode = Outgoing::Mode;
  std::size_t n = kFrameHeaderSize + message.body.size();
  if (message.mode == Mode::kWrapped || message.mode == Mode::kWrappedEncrypted) {
    n += kWrapperOverhead + message.wrapper_key.size();
  }
  if (message.mode == Mode::kEncrypted || message.mode == Mode::kWrappedEncrypted) {
    n += kEncryptedHead + kCipherBlock;  // and up to one block of padding
  }
  return n;
}

}  // namespace sonvale::control
