#include "command_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "core/bytes.h"
#include "core/json.h"
#include "core/receiver_volume.h"
#include "core/text.h"
#include "receiver_events.h"

namespace sonvale {

InputLines::Next InputLines::next(std::string* line) {
  for (;;) {
    const auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(scan_), buf_.end(), '\n');
    if (nl != buf_.end()) {
      const bool was_dropping = std::exchange(dropping_, false);
      const bool fits =
          !was_dropping &&
          content_length(static_cast<std::size_t>(nl - buf_.begin())) <= kMaxCommandLine;
      if (fits) line->assign(buf_.begin(), nl);
      buf_.erase(buf_.begin(), nl + 1);
      scan_ = 0;
      if (was_dropping) continue;  // the end of a line already reported
      if (!fits) return Next::kTooLong;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return Next::kLine;
    }
    scan_ = buf_.size();
    if (dropping_) {
      buf_.clear();
      scan_ = 0;
    } else if (buf_.size() > kMaxCommandLine + 1) {  // + 1: a "\r" that the "\n" may follow
      std::string().swap(buf_);
      scan_ = 0;
      dropping_ = true;
      return Next::kTooLong;
    }
    if (eof_) {
      if (buf_.empty()) return Next::kEnd;
      const bool fits = content_length(buf_.size()) <= kMaxCommandLine;
      if (fits) line->swap(buf_);
      buf_.clear();
      scan_ = 0;
      if (!fits) return Next::kTooLong;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return Next::kLine;
    }
    char chunk[64 * 1024];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      eof_ = true;
    }
  }
}

namespace {

// A handler of one host command: what the line `command` asks for.
using CommandHandler = LineAction (*)(const Json& command);

// One row of the command table: {name, handler}.
struct HostCommandRoute {
  std::string_view name;
  CommandHandler handler;
};

template <control::ReceiverCommand::Code kCode>
LineAction playback(const Json&) {
  return QueuedCommand{control::ReceiverCommand{kCode, 0}};
}

LineAction seek(const Json& command) {
  const auto pos = command.find("position_ms");
  if (pos == command.end() || !pos->is_number_unsigned()) return {};
  return QueuedCommand{
      control::ReceiverCommand{control::ReceiverCommand::kSeek, pos->get<std::uint64_t>()}};
}

// The one place a host's volume is read: any larger percentage is the receiver's maximum.
LineAction set_volume(const Json& command) {
  const auto pct = command.find("percent");
  if (pct == command.end() || !pct->is_number_unsigned()) return {};
  const std::uint64_t v =
      std::min<std::uint64_t>(pct->get<std::uint64_t>(), ReceiverVolume::kMaxPercent);
  return QueuedCommand{VolumeChange{static_cast<std::uint8_t>(v)}};
}

LineAction stop(const Json&) { return StopLoop{}; }

using Code = control::ReceiverCommand::Code;
constexpr HostCommandRoute kHostCommands[] = {
    {"toggle", &playback<Code::kToggle>},
    {"pause", &playback<Code::kPause>},
    {"resume", &playback<Code::kResume>},
    {"previous", &playback<Code::kPrevious>},
    {"next", &playback<Code::kNext>},
    {"seek", &seek},
    {"set_volume", &set_volume},
    {"stop", &stop},  // the loop ends and stops the receiver
    {"shutdown", &stop},
};

LineAction unsupported(std::string_view raw) {
  return QueuedCommand{unsupported_command_event(raw), raw.size()};
}

void carry_out(const ReceiverController& controller, const HostCommand& command,
               const EventSink& events) {
  if (const auto* report = std::get_if<Json>(&command)) {
    events(*report);
  } else if (const auto* playback = std::get_if<control::ReceiverCommand>(&command)) {
    (void)controller.send(*playback);  // its errors are dropped: the loop reports nothing
  } else {
    (void)controller.set_volume(std::get<VolumeChange>(command).percent);
  }
}

std::size_t line_bytes(const QueuedCommand& command) { return command.bytes; }

// Carries out what `waiting` brings until every sender is gone and it is empty.
void run_host_commands(Receiver<QueuedCommand>& waiting, const ReceiverController& controller,
                       const EventSink& events) {
  while (auto next = waiting.recv()) {
    try {
      carry_out(controller, next->command, events);
    } catch (const std::exception&) {  // std::bad_alloc: that command is lost, the next runs
    }
  }
}

// The thread body; `running` counts the thread until everything is carried out.
void host_commands_main(Receiver<QueuedCommand> waiting, const ReceiverController& controller,
                        const EventSink& events, LiveCount::Token running) {
  run_host_commands(waiting, controller, events);
  running = LiveCount::Token();  // everything is carried out: finish returns
}

// Starts the detached thread "sonvale-command" running host_commands_main.
Result<> spawn_host_commands(Receiver<QueuedCommand> waiting, ReceiverController controller,
                             EventSink events, LiveCount::Token running) {
  EventSink thread_events = events;
  return spawn_detached("sonvale-command", std::move(thread_events),
                        [waiting = std::move(waiting), controller = std::move(controller),
                         events = std::move(events), running = std::move(running)]() mutable {
                          host_commands_main(std::move(waiting), controller, events,
                                             std::move(running));
                        });
}

}  // namespace

LineAction read_command_line(std::string_view trimmed) {
  const auto value = parse_json_strict(as_bytes(trimmed));
  if (!value) return {};
  if (!value->is_object()) return unsupported(trimmed);
  const auto name = value->find("command");
  if (name == value->end() || !name->is_string()) return unsupported(trimmed);
  const std::string& command = name->get_ref<const std::string&>();
  for (const HostCommandRoute& route : kHostCommands) {
    if (route.name == command) return route.handler(*value);
  }
  return unsupported(trimmed);
}

HostCommandQueue::HostCommandQueue(ReceiverController controller, EventSink events)
    : controller_(std::move(controller)), events_(std::move(events)) {
  auto [sender, receiver] = make_channel<QueuedCommand>(&line_bytes);
  waiting_ = std::move(sender);
  threaded_ =
      spawn_host_commands(std::move(receiver), controller_, events_, running_.add()).has_value();
}

void HostCommandQueue::push(HostCommand command, std::size_t bytes) {
  if (!threaded_) {  // without a thread of its own, the loop runs the command itself
    carry_out(controller_, command, events_);
    return;
  }
  // The thread only takes commands away, so these two readings decide as one taken at the
  // second would.
  const std::size_t count = waiting_.queued_count();
  const std::size_t held = waiting_.queued_cost();
  const bool room = count == 0 || (count < kMaxWaiting && bytes <= kMaxWaitingBytes - held);
  if (!room) {
    events_(command_queue_full_event(kMaxWaiting));
    return;
  }
  (void)waiting_.send(QueuedCommand{std::move(command), bytes});
}

void HostCommandQueue::finish(std::chrono::steady_clock::time_point deadline) {
  waiting_ = Sender<QueuedCommand>();
  (void)running_.wait_none_until(deadline);
}

void run_command_loop(InputLines& input, HostCommandQueue& commands) {
  std::string line;
  for (;;) {
    const InputLines::Next next = input.next(&line);
    if (next == InputLines::Next::kEnd) return;
    if (next == InputLines::Next::kTooLong) {
      commands.push(command_line_too_long_event(kMaxCommandLine));
      continue;
    }
    if (!is_valid_utf8(line)) continue;
    const std::string_view trimmed = trim_whitespace(line);
    if (trimmed.empty()) continue;
    try {
      LineAction action = read_command_line(trimmed);
      if (std::holds_alternative<StopLoop>(action)) return;
      if (auto* queued = std::get_if<QueuedCommand>(&action)) {
        commands.push(std::move(queued->command), queued->bytes);
      }
    } catch (const std::bad_alloc&) {
      // The line is dropped as one that is not JSON would be; the loop goes on.
    }
  }
}

}  // namespace sonvale
