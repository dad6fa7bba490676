#include "protocol/control_frame_io.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/stream_read.h"

namespace sonvale::control {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The body of a frame whose header said `length`, read by `deadline`.
Result<Bytes> read_body(const ReadSomeFn& read, std::size_t length, Clock::time_point deadline) {
  // The buffer grows by at most one chunk ahead of the bytes that have arrived.
  Bytes body;
  while (body.size() < length) {
    const std::size_t have = body.size();
    const std::size_t want = std::min(kReadChunk, length - have);
    body.resize(have + want);
    auto read_chunk = read_exactly(read, std::span(body).subspan(have, want), deadline);
    if (!read_chunk) {
      // Not the peer's own time-out: a body that stops arriving is a fault of the session.
      if (read_chunk.error().io_kind() == IoKind::kTimedOut) {
        return fail(Error::msg(fmt::format("ZeDidi control body did not arrive within {} s",
                                           kControlBodyDeadline.count())));
      }
      return fail(std::move(read_chunk).error());
    }
  }
  return body;
}

}  // namespace

Result<Incoming> read_incoming(const FrameSource& source, ControlCipher& receive_cipher) {
  std::array<std::uint8_t, kFrameHeaderSize> raw{};
  SV_TRY(with_context(read_exactly(source.read, raw), "read ZeDidi control header"));
  SV_ASSIGN_OR_RETURN(const FrameHeader header, parse_frame_header(raw));
  Incoming frame;
  if (header.body_length > kUnbudgetedBodyBytes) {
    frame.body_budget = source.bodies.reserve(header.body_length);
    if (!frame.body_budget) {
      return fail(Error::msg(fmt::format(
          "ZeDidi control body of {} bytes refused: bodies in transit would exceed {} bytes",
          header.body_length, source.bodies.limit())));
    }
  }
  const Clock::time_point deadline = source.clock->now() + kControlBodyDeadline;
  SV_ASSIGN_OR_RETURN(Bytes body, with_context(read_body(source.read, header.body_length, deadline),
                                               "read ZeDidi control body"));
  frame.outer_type = header.outer_type;
  frame.command = header.command;
  frame.value_type = header.value_type;
  frame.wire_length = header.body_length;
  frame.wire_head.assign(
      body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), kTraceCut)));
  SV_ASSIGN_OR_RETURN(DecodedBody decoded,
                      decode_received_body(header.outer_type, std::move(body), receive_cipher));
  frame.body = IncomingBody(std::move(decoded.body));
  frame.encrypted = decoded.encrypted;
  return frame;
}

}  // namespace sonvale::control
