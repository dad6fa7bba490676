#include "lyra/frames.h"

#include <fmt/format.h>

#include <string>

#include "lyra/protobuf.h"

namespace sonvale::lyra {
namespace {

// The last length-delimited field numbered `min_number` or higher.
std::optional<ByteSpan> last_bytes_from(const PbFields& fields, std::uint32_t min_number) {
  std::optional<ByteSpan> found;
  for (const PbField& f : fields) {
    if (f.number >= min_number && f.value.kind == PbValue::Kind::kBytes) found = f.value.bytes;
  }
  return found;
}

// body {2: {2: x}} or {2: {1: x}}, first occurrences.
Result<std::optional<ByteSpan>> nested(ByteSpan body, std::uint32_t outer, std::uint32_t inner) {
  SV_ASSIGN_OR_RETURN(const auto level1, bytes_field(body, outer));
  if (!level1) return std::optional<ByteSpan>{};
  return bytes_field(*level1, inner);
}

}  // namespace

LyraDeviceKind lyra_device_kind(std::uint8_t device_type) {
  switch (device_type) {
    case 0:
    case 1:
    case 4:
      return {0, "speaker"};
    case 2:
      return {3, "television"};
    case 3:
      return {3, "computer"};
    case 5:
      return {8, "vehicle"};
    case 16:
      return {5, "display_speaker"};
    case 18:
      return {2, "tablet"};
    default:
      return {2, "vehicle"};
  }
}

std::string logical_id_text(std::uint64_t id) { return fmt::format("{:08X}", id); }

namespace {

Result<std::size_t> frame_size(std::size_t body) {
  const std::size_t total = kTransportHeaderSize + body;
  if (total > 0xffff) {
    return fail(Error::msg("Lyra frame of " + std::to_string(total) +
                           " bytes does not fit its 16-bit length"));
  }
  return total;
}

}  // namespace

Result<Bytes> transport_frame(std::uint8_t kind, ByteSpan body) {
  SV_ASSIGN_OR_RETURN(const std::size_t total, frame_size(body.size()));
  ByteWriter w(total);
  w.u8(kind).u8(kFrameVersion).u16be(static_cast<std::uint16_t>(total)).bytes(body);
  return w.take();
}

Result<Bytes> transport_frame(std::uint8_t kind, std::span<const PbOut> body) {
  SV_ASSIGN_OR_RETURN(const std::size_t total, frame_size(pb_size(body)));
  ByteWriter w(total);
  w.u8(kind).u8(kFrameVersion).u16be(static_cast<std::uint16_t>(total));
  Bytes out = w.take();
  pb_append(out, body);
  return out;
}

Result<> fits_one_datagram(ByteSpan frame) {
  if (frame.size() > kMaxReplyFrame) {
    return fail(Error::msg("Lyra reply frame of " + std::to_string(frame.size()) +
                           " bytes exceeds the datagram limit of " + std::to_string(kMaxReplyFrame)));
  }
  return {};
}

Result<Bytes> wrap_logical(const OuterScalars& outer, ByteSpan inner) {
  return logical_frame(outer, PbOut::data(5, inner));
}

Result<Bytes> logical_frame(const OuterScalars& outer, const PbOut& inner) {
  std::vector<PbOut> record;
  record.reserve(outer.size() + 1);
  for (const auto& [n, v] : outer) record.push_back(PbOut::varint(n, v));
  record.push_back(inner);
  record.back().number = 5;
  const PbOut logical[] = {PbOut::message(1, record)};
  const PbOut body[] = {PbOut::message(2, logical)};
  return transport_frame(kKindLogical, body);
}

Result<PhysicalFrame> read_physical(ByteSpan body) {
  SV_ASSIGN_OR_RETURN(const auto message, nested(body, 2, 2));
  if (!message) return fail(Error::msg("missing physical frame"));
  PhysicalFrame frame;
  SV_ASSIGN_OR_RETURN(frame.fields, parse_fields(*message));
  frame.type = last_varint(frame.fields, 2).value_or(0);
  frame.payload = last_bytes_from(frame.fields, 3);
  return frame;
}

Result<LogicalFrame> read_logical(ByteSpan body) {
  SV_ASSIGN_OR_RETURN(const auto record, nested(body, 2, 1));
  if (!record) return fail(Error::msg("missing logical frame"));
  SV_ASSIGN_OR_RETURN(const PbFields fields, parse_fields(*record));
  LogicalFrame frame;
  std::optional<ByteSpan> inner;
  for (const PbField& f : fields) {
    if (f.value.kind == PbValue::Kind::kVarint && f.number < 5) {
      frame.outer_scalars.emplace_back(f.number, f.value.varint);
      if (f.number == 3) frame.logical_id = f.value.varint;
      if (f.number == 4) frame.encrypted = f.value.varint != 0;
    } else if (f.value.kind == PbValue::Kind::kBytes && f.number == 5) {
      inner = f.value.bytes;
    }
  }
  if (!inner) return fail(Error::msg("missing logical inner frame"));
  frame.inner = *inner;
  return frame;
}

Result<> read_inner_frame(LogicalFrame& frame) {
  SV_ASSIGN_OR_RETURN(const PbFields inner_fields, parse_fields(frame.inner));
  frame.frame_type = last_varint(inner_fields, 1).value_or(0);
  frame.message = last_bytes_from(inner_fields, 2);
  return {};
}

Result<ByteSpan> phone_account(const PhysicalFrame& frame) {
  const std::optional<ByteSpan> request = first_bytes(frame.fields, 3);
  if (!request) return fail(Error::msg("missing physical sync request"));
  SV_ASSIGN_OR_RETURN(const auto peer_info, bytes_field(*request, 2));
  if (!peer_info) return fail(Error::msg("missing peer device info"));
  SV_ASSIGN_OR_RETURN(const auto account, bytes_field(*peer_info, 4));
  return account.value_or(ByteSpan{});
}

}  // namespace sonvale::lyra
