#pragma once

// The writer thread of one control connection: the only code that writes to the connection. It
// takes the queued messages in order, frames them (wrapping and encrypting as each message's mode
// says, with the connection's send cipher), reports each as a "protocol_trace" event and writes it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/net.h"
#include "core/thread.h"
#include "protocol/control_frame.h"

namespace sonvale::control {

// A frame that is not written whole this long after its write began fails the writer. The session
// sets it as the socket's send time-out, which the writer applies to each frame as a whole.
inline constexpr std::chrono::seconds kControlWriteTimeout{10};
// The failure of a write blocked for kControlWriteTimeout.
std::string write_stall_text();

// What the writer of one connection runs with, besides its socket and its queue.
struct ControlWriterParams {
  // The key of the connection's send cipher.
  std::array<std::uint8_t, 16> cipher_key{};
  EventSink events;
  // Measures each frame's write time-out. Never null.
  std::shared_ptr<const Clock> clock;
  // Set by control_writer_main after a write stayed blocked; may be null.
  std::shared_ptr<std::atomic<bool>> write_stalled;
  // Counts the connection as open until control_writer_main has closed it.
  LiveCount::Token open;
};

// Returns success once every sender is gone and the queue is drained; an error at the first
// message that cannot be framed or written. A frame not written whole within the socket's send
// time-out T (none: without limit) on `params.clock` fails with EAGAIN, and so does a frame not
// written within T of the moment the writer first finds every sender gone: what the senders left
// is written by then or not at all. The receiving end is closed on return, so later sends on the
// connection fail.
[[nodiscard]] Result<> run_control_writer(int socket_fd, Receiver<Outgoing> messages,
                                   const ControlWriterParams& params);

// The thread body: runs run_control_writer and reports its failure as
// "sonvale_control_write_failed". Once every sender is gone and what they queued is written, the
// session has ended: it shuts the connection down, so that the phone sees the end after the last
// frame. After a failure it only closes its socket clone, which does not shut the connection down,
// except after a write blocked for kControlWriteTimeout: then it sets `params.write_stalled` and
// shuts the connection down, so that the session's read ends and the session fails with
// write_stall_text().
void control_writer_main(Fd socket, Receiver<Outgoing> messages, ControlWriterParams params);

// Starts the detached writer thread "sonvale-control-writer-<session_id>" running
// control_writer_main.
[[nodiscard]] Result<> spawn_control_writer(std::uint64_t session_id, Fd socket,
                                            Receiver<Outgoing> messages,
                                            ControlWriterParams params);

}  // namespace sonvale::control
