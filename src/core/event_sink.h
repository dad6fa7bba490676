#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace sonvale {

using Json = nlohmann::json;

// A shared, thread-safe callback taking one JSON event. Copies share the callback; a call never
// fails towards the caller and never throws.
class EventSink {
 public:
  using Fn = std::function<void(Json)>;

  EventSink() = default;
  explicit EventSink(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  void operator()(Json event) const noexcept {
    if (!fn_) return;
    try {
      (*fn_)(std::move(event));
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<const Fn> fn_;
};

// An "error" or "warning" event with its code and message (an error of the command loop carries
// no message); a caller adds any further fields to the object returned. Every error and warning
// event is built here.
Json error_event(std::string_view code, std::string message);
Json error_event(std::string_view code);
Json warning_event(std::string_view code, std::string message);

// The playback states as the control protocol carries them (the phone's reports, the receiver's
// answer to a playback-state query, where kNone says that the asking connection is not the active
// source's) and as the "playback_state" event reports them in its raw_state.
enum class PlaybackState : std::uint32_t { kNone = 0, kPlaying = 2, kPaused = 3, kFailed = 4 };
constexpr std::uint32_t wire_value(PlaybackState state) {
  return static_cast<std::uint32_t>(state);
}

// "playback_state", which the control protocol reports from the phone (playing, paused) and the
// media pipeline from its session (playing or paused at PLAY and PAUSE, failed when the session
// failed).
Json playback_state_event(PlaybackState state, bool session_active);

// The compact one-line form of an event: keys in byte order, two-character escapes, raw UTF-8,
// and invalid UTF-8 replaced by U+FFFD. Never throws.
std::string compact_json(const Json& value);

// Writes `value` as one compact line plus "\n" to standard output under the process-wide output
// lock and flushes. Write and flush errors are ignored.
void print_event_line(const Json& value);

// The sink whose body is print_event_line.
EventSink stdout_event_sink();

}  // namespace sonvale
