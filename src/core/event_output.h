#pragma once

// The event output of the executable: every thread that emits an event hands its line to one
// bounded queue, and one writer thread writes the lines to the output, so that no emitting thread
// ever waits for the host to read. When the host reads too slowly the queue fills: diagnostic
// lines (kDiagnosticEvents) are dropped first; the others, the events a host acts on, are kept
// within a larger bound of their own. Every line that is kept is written in the order it came.
// What was dropped is counted and reported in one "warning" line once the writer has caught up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"

namespace sonvale {

// The events that repeat for every frame, datagram or connection a peer sends or opens and that
// nothing a host does depends on: traces of frames and packets and the stages of peer sessions.
// They are the first to be dropped when the host lags.
inline constexpr std::string_view kDiagnosticEvents[] = {
    "protocol_trace",
    "interconnect_stage",
    "interconnect_diagnostic",
    "authentication_diagnostic",
    "media_control_acknowledgement",
    "discovery_packet_received",
    "discovery_query",
    "discovery_query_unsupported",
    "discovery_peer_found",
    "discovery_peer_packet_ignored",
    "lyra_packet_received",
    "lyra_response_retransmit",
    "lyra_transport_frame_trace",
    "lyra_physical_sync",
    "lyra_transport_disconnected",
    "lyra_logical_frame_trace",
    "lyra_logical_sync",
    "lyra_secure_channel_established",
    "lyra_logical_connection_accepted",
    "lyra_logical_connection_confirmed",
    "lyra_logical_frame",
    "lyra_channel_frame_decrypted",
    "lyra_channel_frame_decrypt_failed",
    "lyra_channel_frame_rejected",
};

// Whether `event` is named in kDiagnosticEvents.
bool is_diagnostic_event(const Json& event);

// The event lines waiting for the writer, in the order they were queued. Each kind has its
// bound: the diagnostic lines waiting cost at most `diagnostic_bytes`, the others at most
// `other_bytes`. A line that finds no room under its own bound is dropped and counted; a line
// that finds none of its kind waiting is always taken, however long, so that no line is too long
// to be written. Not synchronised: its owner locks.
class EventBacklog {
 public:
  struct Limits {
    std::size_t diagnostic_bytes = 1024 * 1024;
    std::size_t other_bytes = 8 * 1024 * 1024;
  };
  struct Dropped {
    std::uint64_t diagnostic = 0;
    std::uint64_t other = 0;
    bool any() const { return diagnostic != 0 || other != 0; }
  };

  explicit EventBacklog(Limits limits) : limits_(limits) {}

  // Queues `line`; false when it was dropped.
  bool push(std::string line, bool diagnostic);
  // The oldest line, taken out of the queue.
  std::optional<std::string> pop();
  bool empty() const { return lines_.empty(); }
  // What was dropped since the last call.
  Dropped take_dropped();
  bool dropped_any() const { return dropped_.any(); }

 private:
  struct Line {
    std::string text;
    bool diagnostic;
  };

  Limits limits_;
  std::deque<Line> lines_;
  std::size_t diagnostic_bytes_ = 0;  // waiting, of each kind
  std::size_t other_bytes_ = 0;
  Dropped dropped_;
};

// The "warning" line that reports dropped lines.
Json events_dropped_event(const EventBacklog::Dropped& dropped);

// Where the writer thread puts the lines: one blocking write of the whole text, whose errors
// are ignored (a host that closed its end loses the lines).
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void write(std::string_view text) = 0;
};

// Standard output, written on its file descriptor (no stdio buffer in between).
std::shared_ptr<LineOutput> stdout_line_output();

// The queue and its writer thread "sonvale-events". Emitting serialises the event on the caller's
// thread and queues the line; it never waits for the output. Once the writer has written every
// queued line and lines were dropped meanwhile, it writes events_dropped_event.
class EventOutput {
 public:
  // Starts the writer thread. Without one the lines are written by the emitting thread.
  EventOutput(std::shared_ptr<LineOutput> out, EventBacklog::Limits limits);
  // The writer ends once what is queued is written; lines emitted after that are dropped.
  ~EventOutput();
  EventOutput(const EventOutput&) = delete;
  EventOutput& operator=(const EventOutput&) = delete;

  void emit(Json event) const;
  // A sink that emits here; it stays usable after this object is gone (and then drops).
  EventSink sink() const;
  // Waits until every line queued so far, and the drop report they led to, has been written, or
  // until `deadline`; true when they have been.
  bool flush_until(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sonvale
