#include "media/rtsp/rtsp_transport.h"

#include <array>

#include "core/net.h"
#include "core/stream_read.h"
#include "media/session/media_error.h"

namespace sonvale::media {

std::string format_rtsp_response(std::string_view cseq, std::string_view body) {
  std::string out = "RTSP/1.0 200 OK\r\n";
  out += kRtspUserAgent;
  out += "\r\nCSeq: ";
  out += cseq;
  out += "\r\nContent-Type: text/parameters\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

Result<> write_rtsp(int fd, std::string_view text, const RtspSessionParams& session) {
  const Clock& clock = *session.media->clock;
  return write_all_by(fd, as_bytes(text), clock, clock.now() + kRtspWriteTimeout,
                      [&token = session.token] { return !token.current(); });
}

Result<> send_rtsp_response(int fd, const RtspSessionParams& session, std::string_view cseq,
                            std::string_view body) {
  return with_context(write_rtsp(fd, format_rtsp_response(cseq, body), session),
                      "write RTSP response");
}

std::string format_rtsp_request(std::string_view method, std::string_view uri, std::uint32_t cseq,
                                std::string_view header_lines) {
  std::string out;
  out += method;
  out += ' ';
  out += uri;
  out += " RTSP/1.0\r\n";
  out += kRtspUserAgent;
  out += "\r\nCSeq: ";
  out += std::to_string(cseq);
  out += "\r\n";
  out += header_lines;
  out += "\r\n";
  return out;
}

Result<std::optional<RtspMessage>> RtspReader::next_message(int fd) {
  std::array<std::uint8_t, kReadChunk> chunk{};
  const auto read = [fd, this](std::span<std::uint8_t> buf,
                               std::optional<Clock::time_point> deadline) {
    return read_some_until(fd, buf, *clock_, deadline);
  };
  FillLimits limits;
  limits.stop = [this] { return !token_.current(); };
  for (;;) {
    SV_ASSIGN_OR_RETURN(std::optional<RtspMessage> message, framer_.next());
    if (message) return message;
    // One read: whatever has arrived, at least a byte.
    limits.deadline = clock_->now() + read_timeout_;
    std::size_t filled = 0;
    auto end = fill_at_least(read, chunk, filled, 1, limits);
    if (!end) {
      // The read time-out; the socket's own time-outs were asked again by the fill.
      if (end.error().io_kind() == IoKind::kTimedOut) return std::optional<RtspMessage>();
      return fail(std::move(end).error().context("read RTSP message"));
    }
    if (*end == FillEnd::kStopped) return std::optional<RtspMessage>();
    if (*end == FillEnd::kEndOfStream) return fail(remote_channel_closed({"rtsp", 0, 0}));
    framer_.append(ByteSpan(chunk).first(filled));
  }
}

}  // namespace sonvale::media
