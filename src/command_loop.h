#pragma once

// The host's command loop: one JSON command per line of input (standard input in relvox), each
// carried out on the receiver in the order of its line. The loop reads the lines; a thread of its
// own, "sonvale-command", carries the commands out, so that a playback command may wait for the
// phone's confirmation while the loop reads on and a stop takes effect at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.h"
#include "core/event_sink.h"
#include "core/thread.h"
#include "protocol/receiver_command.h"
#include "receiver.h"

namespace sonvale {

// A line of input longer than this is dropped up to its end; the host's commands are a few dozen
// bytes.
inline constexpr std::size_t kMaxCommandLine = 1024 * 1024;

// Line reader over a file descriptor. `next` yields each line without its "\n" (and a "\r"
// right before it); a last line without "\n" still counts. It holds at most kMaxCommandLine bytes
// and one read beyond them.
class InputLines {
 public:
  enum class Next {
    kLine,
    // A line longer than kMaxCommandLine: reported once, when it has grown that long. What it
    // held is released and the rest of it is dropped as it is read.
    kTooLong,
    kEnd,
  };

  // Reads `fd`, which it does not own.
  explicit InputLines(int fd) : fd_(fd) {}

  // A read error other than an interruption ends the input: such errors repeat, and retrying
  // them at once would spin forever.
  Next next(std::string* line);

 private:
  // The length of the first `n` buffered bytes as a line: without a "\r" at their end.
  std::size_t content_length(std::size_t n) const {
    return n > 0 && buf_[n - 1] == '\r' ? n - 1 : n;
  }

  int fd_;
  std::string buf_;
  std::size_t scan_ = 0;
  bool dropping_ = false;  // inside a line that was too long
  bool eof_ = false;
};

// A new receiver volume for the phone, in percent.
struct VolumeChange {
  std::uint8_t percent = 0;
};

// What the command loop hands on, in the order of its lines: a playback command, a volume change,
// or an event line of its own to report.
using HostCommand = std::variant<control::ReceiverCommand, VolumeChange, Json>;

// A command to carry out, with what it holds of its line (counted against the queue's bound).
struct QueuedCommand {
  HostCommand command;
  std::size_t bytes = 0;
};

// A line that ends the loop: "stop" or "shutdown".
struct StopLoop {};

// What one line asks for: nothing (it is no JSON, or a known command lacks its field), a command
// to carry out, or the end of the loop.
using LineAction = std::variant<std::monostate, QueuedCommand, StopLoop>;

// Reads one trimmed, non-empty line of valid UTF-8: a JSON object whose "command" names an entry
// of the command table. Anything else that is JSON is reported as unsupported_command_event.
// Throws std::bad_alloc when memory runs out.
LineAction read_command_line(std::string_view trimmed);

// Carries the commands out one after another on the thread "sonvale-command", in the order they
// are pushed: a playback command waits there for the phone's confirmation, and later commands wait
// behind it. When the receiver stops, the waits for confirmation end
// (ReceiverController::stop_waiting) and what still waits is carried out at once: every command
// pushed before the stop still goes to the phone, in order. Used by one thread (the loop's).
class HostCommandQueue {
 public:
  // At most this many commands, and this many bytes of event lines, wait; a command beyond them
  // is dropped with a warning, so that the loop reads on (a "stop" behind a full queue takes
  // effect at once). An empty queue takes any command.
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr std::size_t kMaxWaitingBytes = 4 * kMaxCommandLine;

  // Starts the thread; `events` takes the loop's own event lines. When the thread cannot be
  // started, `push` carries each command out itself.
  HostCommandQueue(ReceiverController controller, EventSink events);
  HostCommandQueue(const HostCommandQueue&) = delete;
  HostCommandQueue& operator=(const HostCommandQueue&) = delete;
  // Nothing more comes; what waits is still carried out, unwaited for.
  ~HostCommandQueue() = default;

  // `bytes`: what the command holds of its line.
  void push(HostCommand command, std::size_t bytes = 0);

  // Nothing more comes: waits, until `deadline` at most, for what waits to be carried out; the
  // thread then ends. Commands still waiting at `deadline` go on being carried out unwaited for.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  ReceiverController controller_;
  EventSink events_;
  Sender<QueuedCommand> waiting_;
  LiveCount running_;  // the thread, until it has carried out everything
  bool threaded_ = false;
};

// The loop: reads the lines of `input` and hands their commands to `commands` until a "stop" or
// "shutdown" line or the end of input. Lines that are not valid UTF-8, blank, or no JSON are
// skipped silently; a line too long is reported once (command_line_too_long_event).
void run_command_loop(InputLines& input, HostCommandQueue& commands);

}  // namespace sonvale
