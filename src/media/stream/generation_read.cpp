#include "media/stream/generation_read.h"

#include <algorithm>

#include "core/net.h"
#include "core/stream_read.h"
#include "media/session/media_error.h"

namespace sonvale::media {
namespace {

// Stops a fill once the token is no longer current.
FillLimits generation_limits(const SessionToken& token, std::function<void()> before_read) {
  return FillLimits{
      .stop = [token] { return !token.current(); },
      .deadline = std::nullopt,
      .before_read = std::move(before_read),
  };
}

// Where a fill stands in its buffer: the piece asked for is [start, end), and the first `filled`
// bytes of the buffer are read.
struct PieceCursor {
  std::size_t filled = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Reads into `buf` from `cursor.filled` on until the piece is in, under `limits`; moves
// `cursor.filled` on by what arrived, also when the fill ends early or fails. A
// RemoteChannelClosed counts the bytes of the piece.
Result<bool> fill_for_generation(int fd, std::span<std::uint8_t> buf, PieceCursor& cursor,
                                 const FillLimits& limits, const std::string& channel) {
  const auto read = [fd](std::span<std::uint8_t> b, std::optional<Clock::time_point>) {
    return read_some(fd, b);
  };
  SV_ASSIGN_OR_RETURN(const FillEnd end,
                      with_context(fill_at_least(read, buf, cursor.filled, cursor.end, limits),
                                   "read ZeDidi media stream"));
  if (end == FillEnd::kEndOfStream) {
    return fail(
        remote_channel_closed({channel, cursor.filled - cursor.start, cursor.end - cursor.start}));
  }
  return end == FillEnd::kFull;
}

}  // namespace

Result<bool> read_exact_for_generation(int fd, std::span<std::uint8_t> buf,
                                       const SessionToken& token, const std::string& channel) {
  PieceCursor cursor{.filled = 0, .start = 0, .end = buf.size()};
  return fill_for_generation(fd, buf, cursor, generation_limits(token, {}), channel);
}

GenerationReader::GenerationReader(int fd, SessionToken token, std::function<void()> before_read,
                                   std::string channel)
    : fd_(fd),
      token_(std::move(token)),
      limits_(generation_limits(token_, std::move(before_read))),
      channel_(std::move(channel)) {}

Result<std::optional<ByteSpan>> GenerationReader::next(std::size_t n) {
  if (n == 0) return ByteSpan();
  if (end_ - start_ >= n) {
    if (!token_.current()) return std::nullopt;
  } else {
    if (buffer_.size() - start_ < n) {
      // The piece does not fit behind what is buffered: move that to the front first.
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      start_ = 0;
      if (buffer_.size() < std::max(n, kBlockBytes)) buffer_.resize(std::max(n, kBlockBytes));
    }
    PieceCursor cursor{.filled = end_, .start = start_, .end = start_ + n};
    Result<bool> filled = fill_for_generation(fd_, buffer_, cursor, limits_, channel_);
    end_ = cursor.filled;
    SV_ASSIGN_OR_RETURN(const bool full, std::move(filled));
    if (!full) return std::nullopt;
  }
  const ByteSpan piece(buffer_.data() + start_, n);
  start_ += n;
  return piece;
}

}  // namespace sonvale::media
