#include "core/event_output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/json.h"
#include "core/thread.h"

namespace sonvale {

bool is_diagnostic_event(const Json& event) {
  if (!event.is_object()) return false;
  const auto it = event.find("event");
  if (it == event.end() || !it->is_string()) return false;
  const std::string& name = it->get_ref<const std::string&>();
  return std::ranges::find(kDiagnosticEvents, name) != std::end(kDiagnosticEvents);
}

bool EventBacklog::push(std::string line, bool diagnostic) {
  std::size_t& waiting = diagnostic ? diagnostic_bytes_ : other_bytes_;
  const std::size_t limit = diagnostic ? limits_.diagnostic_bytes : limits_.other_bytes;
  if (waiting != 0 && line.size() > limit - std::min(waiting, limit)) {
    ++(diagnostic ? dropped_.diagnostic : dropped_.other);
    return false;
  }
  // An empty line costs nothing, so a kind with bytes waiting is a kind with lines waiting.
  waiting += line.size();
  lines_.push_back({std::move(line), diagnostic});
  return true;
}

std::optional<std::string> EventBacklog::pop() {
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front());
  lines_.pop_front();
  (line.diagnostic ? diagnostic_bytes_ : other_bytes_) -= line.text.size();
  return std::move(line.text);
}

EventBacklog::Dropped EventBacklog::take_dropped() { return std::exchange(dropped_, Dropped{}); }

Json events_dropped_event(const EventBacklog::Dropped& dropped) {
  Json event = warning_event(
      "sonvale_events_dropped",
      fmt::format("标准输出读取过慢，已丢弃 {} 行事件：standard output fell behind: {} diagnostic "
                  "and {} other event lines dropped",
                  dropped.diagnostic + dropped.other, dropped.diagnostic, dropped.other));
  event["diagnostic_dropped"] = dropped.diagnostic;
  event["other_dropped"] = dropped.other;
  return event;
}

namespace {

class FdLineOutput final : public LineOutput {
 public:
  explicit FdLineOutput(int fd) : fd_(fd) {}

  void write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader has gone (the broken-pipe signal is ignored)
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string line_of(const Json& event) {
  std::string line = compact_json(event);
  line.push_back('\n');
  return line;
}

}  // namespace

std::shared_ptr<LineOutput> stdout_line_output() {
  return std::make_shared<FdLineOutput>(STDOUT_FILENO);
}

struct EventOutput::State {
  State(std::shared_ptr<LineOutput> o, EventBacklog::Limits limits)
      : out(std::move(o)), backlog(limits) {}

  std::shared_ptr<LineOutput> out;
  std::mutex mu;
  std::condition_variable wake;       // the writer: a line is queued, or the output closes
  std::condition_variable written;    // flush_until: the writer has caught up
  EventBacklog backlog;               // guarded by mu
  bool writing = false;               // guarded by mu: a line taken out is being written
  bool closed = false;                // guarded by mu
  std::atomic<bool> threaded{false};  // a writer thread runs

  // Caught up: nothing waits, nothing is being written, no drop is left to report.
  bool caught_up_locked() const { return backlog.empty() && !writing && !backlog.dropped_any(); }

  void emit(Json event) {
    const bool diagnostic = is_diagnostic_event(event);
    std::string line = line_of(event);
    // An event may carry a tree a phone sent; releasing it must not recurse.
    dismantle_json(event);
    if (!threaded.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      out->write(line);
      return;
    }
    bool notify = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      notify = backlog.push(std::move(line), diagnostic) && !writing;
    }
    if (notify) wake.notify_one();
  }

  // The writer thread's loop; ends once closed and drained.
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !backlog.empty() || backlog.dropped_any() || closed; });
      std::optional<std::string> line = backlog.pop();
      if (!line) {
        if (backlog.dropped_any()) {
          line = line_of(events_dropped_event(backlog.take_dropped()));
        } else {
          return;  // closed, and everything is written
        }
      }
      writing = true;
      lock.unlock();
      try {
        out->write(*line);
      } catch (...) {  // the line is lost, the writer goes on
      }
      line.reset();
      lock.lock();
      writing = false;
      if (caught_up_locked()) written.notify_all();
    }
  }
};

EventOutput::EventOutput(std::shared_ptr<LineOutput> out, EventBacklog::Limits limits)
    : state_(std::make_shared<State>(std::move(out), limits)) {
  // The writer reports its own failure into its own queue, which never waits.
  state_->threaded.store(
      spawn_detached("sonvale-events", sink(), [state = state_] { state->run(); }).has_value(),
      std::memory_order_release);
}

EventOutput::~EventOutput() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

void EventOutput::emit(Json event) const { state_->emit(std::move(event)); }

EventSink EventOutput::sink() const {
  return EventSink([state = state_](Json event) { state->emit(std::move(event)); });
}

bool EventOutput::flush_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->written.wait_until(lock, deadline, [&] { return state_->caught_up_locked(); });
}

}  // namespace sonvale
