#include "media/output/pcm_streamer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/net.h"
#include "core/thread.h"
#include "media/session/media_events.h"

namespace sonvale::media {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Chunks the thread takes for one write at most.
constexpr std::size_t kMaxBatchChunks = 128;

std::size_t chunk_bytes(const Bytes& chunk) { return chunk.size(); }

}  // namespace

// Shared by the owner, which takes buffers, and the thread, which gives them; its own lock,
// apart from the queue's.
struct PcmStreamer::SpareBuffers {
  std::mutex mu;
  std::vector<Bytes> buffers;  // guarded by mu; kMaxBatchChunks at most

  // A spare buffer, its bytes stale, or an empty one.
  Bytes take() {
    std::lock_guard lock(mu);
    if (buffers.empty()) return Bytes();
    Bytes spare = std::move(buffers.back());
    buffers.pop_back();
    return spare;
  }

  // Keeps the buffers of the chunks in `batch` (written or dropped) while fewer than
  // kMaxBatchChunks are kept, frees the others outside the lock, and empties `batch`.
  void keep(std::vector<Bytes>& batch) {
    {
      std::lock_guard lock(mu);
      for (Bytes& done : batch) {
        if (buffers.size() == kMaxBatchChunks) break;
        if (done.capacity() > 0) buffers.push_back(std::move(done));
      }
    }
    batch.clear();
  }
};

class PcmStreamer::Writer {
 public:
  Writer(Receiver<Bytes> queue, std::shared_ptr<SpareBuffers> spares, PcmStreamLimits limits)
      : queue_(std::move(queue)), spares_(std::move(spares)), limits_(limits) {}

  // Body of "sonvale-pcm-streamer", the only user of the connection: connects on the first chunk
  // and after a failed write, writes the chunks whole and in order, and ends once the sender is
  // gone and the queue is drained, or at the first failure after the sender is gone (what is
  // still queued is dropped then: a listener that is gone or stalled does not keep it alive).
  void run(const SocketAddr& target, const EventSink& events, const Clock& clock);

 private:
  // Hands the buffers of the chunks in `batch` to the spares, then waits until the queue wakes
  // the thread, or the sender is gone, and moves the oldest chunks (kMaxBatchChunks at most)
  // into `batch`. False once the queue is empty and the sender is gone.
  bool take(std::vector<Bytes>& batch) {
    spares_->keep(batch);
    return queue_.recv_batch(batch, kMaxBatchChunks);
  }

  // Puts the chunks of `batch` from index `from` on back at the front of the queue, in order,
  // under its bound again (the oldest go first when it is exceeded), and cuts them off `batch`.
  // The thread is writing, so they (and what is queued behind them) count as woken.
  void give_back(std::vector<Bytes>& batch, std::size_t from) {
    if (from >= batch.size()) return;
    queue_.put_back(std::span(batch).subspan(from));
    batch.resize(from);
  }

  // Writes the chunks of `batch` in order to the blocking socket `fd`, as many as the socket
  // takes in one call. A chunk not completely written `limits_.write_timeout` after its write
  // began fails with ETIMEDOUT. While the socket is full, and after a failure, only the chunk
  // being written stays out of the queue: the ones not begun go back under its bound (and after
  // a failure to the next connection). Never raises SIGPIPE; retries EINTR.
  Result<> write_batch(int fd, std::vector<Bytes>& batch, const Clock& clock);

  // The queue's receiving end: once it goes with the writer, however the thread ends, what is
  // still queued is dropped and later chunks are dropped at the sending side.
  Receiver<Bytes> queue_;
  std::shared_ptr<SpareBuffers> spares_;
  const PcmStreamLimits limits_;
};

PcmStreamer PcmStreamer::create(SocketAddr target, EventSink events,
                                std::shared_ptr<const Clock> clock) {
  return create(target, std::move(events), std::move(clock), PcmStreamLimits{});
}

PcmStreamer PcmStreamer::create(SocketAddr target, EventSink events,
                                std::shared_ptr<const Clock> clock, PcmStreamLimits limits) {
  auto [sender, receiver] =
      make_bounded_channel<Bytes>(limits.max_queued_bytes, &chunk_bytes, Overflow::kDropOldest);
  auto spares = std::make_shared<SpareBuffers>();
  // A thread that cannot be started takes the writer with it at once, so every chunk is dropped.
  (void)spawn_detached(
      "sonvale-pcm-streamer", events,
      [writer = Writer(std::move(receiver), spares, limits), target, events = std::move(events),
       clock]() mutable { writer.run(target, events, *clock); });
  return PcmStreamer(std::move(sender), std::move(spares));
}

PcmStreamer::PcmStreamer(Sender<Bytes> queue, std::shared_ptr<SpareBuffers> spares)
    : queue_(std::move(queue)), spares_(std::move(spares)) {}

PcmStreamer::PcmStreamer(PcmStreamer&& o) noexcept = default;

// Letting the old sender go lets the old thread write what it holds and end.
PcmStreamer& PcmStreamer::operator=(PcmStreamer&& o) noexcept = default;

PcmStreamer::~PcmStreamer() = default;

Bytes PcmStreamer::queue_chunk(Bytes chunk, bool batched) {
  if (!spares_) return Bytes();
  Bytes reuse = spares_->take();
  // The first chunk of the stream wakes the thread at once, batched or not.
  const bool queued = batched && !first_chunk_
                          ? queue_.send_deferred(std::move(chunk), kBatchBytes).has_value()
                          : queue_.send(std::move(chunk)).has_value();
  if (queued) first_chunk_ = false;
  return reuse;
}

void PcmStreamer::send(Bytes chunk) { (void)queue_chunk(std::move(chunk), false); }

Bytes PcmStreamer::send_batched(Bytes chunk) { return queue_chunk(std::move(chunk), true); }

void PcmStreamer::flush() { queue_.flush(); }

std::size_t PcmStreamer::queued_bytes() const { return queue_.queued_cost(); }

Result<> PcmStreamer::Writer::write_batch(int fd, std::vector<Bytes>& batch, const Clock& clock) {
  std::size_t current = 0;  // the chunk being written
  std::size_t offset = 0;   // its bytes already written
  auto deadline = clock.now() + limits_.write_timeout;
  std::array<iovec, kMaxBatchChunks> iov{};
  for (;;) {
    while (current < batch.size() && offset == batch[current].size()) {
      ++current;
      offset = 0;
    }
    if (current == batch.size()) return {};
    std::size_t count = 0;
    iov[count++] = iovec{batch[current].data() + offset, batch[current].size() - offset};
    for (std::size_t k = current + 1; k < batch.size(); ++k) {
      if (!batch[k].empty()) iov[count++] = iovec{batch[k].data(), batch[k].size()};
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      const std::size_t before = current;
      auto left = static_cast<std::size_t>(n);
      while (left > 0) {
        const std::size_t take = std::min(left, batch[current].size() - offset);
        offset += take;
        left -= take;
        if (offset == batch[current].size()) {
          ++current;
          offset = 0;
          while (current < batch.size() && batch[current].empty()) ++current;
        }
      }
      // The next chunk's write began with this call.
      if (current != before) deadline = clock.now() + limits_.write_timeout;
      continue;
    }
    if (errno == EINTR) continue;
    // The chunks not begun go back under the queue's bound, whether the socket failed or waits.
    const int error = errno;
    give_back(batch, current + 1);
    if (error != EAGAIN && error != EWOULDBLOCK) return fail(Error::os(error));
    SV_ASSIGN_OR_RETURN(const bool ready, wait_ready(fd, POLLOUT, clock, deadline, {}));
    if (!ready) return fail(Error::os(ETIMEDOUT));
  }
}

void PcmStreamer::Writer::run(const SocketAddr& target, const EventSink& events,
                              const Clock& clock) {
  const std::string target_text = target.to_string();
  Fd connection;
  std::vector<Bytes> batch;
  batch.reserve(kMaxBatchChunks);
  while (take(batch)) {
    if (!connection.valid()) {
      // Connecting may take its whole time-out: only the chunk it is for leaves the queue.
      give_back(batch, 1);
      auto connected = tcp_connect_timeout(target, clock, kConnectTimeout);
      if (!connected) {
        events(pcm_stream_connect_failed_event(target_text, connected.error()));
        if (queue_.senders_gone()) return;
        continue;
      }
      connection = std::move(*connected);
      set_tcp_nodelay(connection.get());
      if (limits_.send_buffer_bytes > 0) {
        (void)::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes,
                           sizeof limits_.send_buffer_bytes);
      }
      events(pcm_stream_connected_event(target_text));
    }
    auto written = write_batch(connection.get(), batch, clock);
    if (!written) {
      events(pcm_stream_write_failed_event(written.error()));
      if (queue_.senders_gone()) return;
      connection.reset();
    }
  }
}

}  // namespace sonvale::media
