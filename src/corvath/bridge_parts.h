#pragma once
// What the roads and the methods of a bridge (corvath/bridge.h) share: its objects in the
// instance dict, the audio hub's lease, the stream's URLs and the messages to the host's web page.

#include <pybind11/pybind11.h>

#include <string>

#include "corvath/bridge_line.h"
#include "corvath/host.h"
#include "corvath/traceback.h"

namespace corvath::bridge {

namespace py = pybind11;

inline constexpr const char* kSource = "airplay1";
inline constexpr const char* kTarget = "group_all";
inline constexpr double kGraceSeconds = 10.0;

// asyncio.sleep(seconds): an awaitable made by one call, as an await's operand is.
py::object asyncio_sleep(int seconds);

// The bridge's audio hub (None without one) and its group controller.
py::object hub(py::handle self);
py::object controller(py::handle self);

// Corvath.device_name: the group's AirPlay name from the configuration, or the default name.
py::object device_name(py::handle self);

// Corvath._acquire_audio and ._release_audio: the hub's lease of the group's source, taken
// unless the bridge holds it already (its lease, or None when the hub refused), and given back.
py::object acquire_audio(py::handle self);
void release_audio(py::handle self);

// Logs that a hand-off to the event loop (`what`) was dropped with `failure`.
void dropped(const char* what, py::handle failure);

// The wall clock (the host module's time.time()), in seconds.
double wall_seconds();

// The session id of the bridge's lease, 0 without one.
py::object lease_session_id(py::handle self);

// The URL pushed to the speakers; a resume and a watchdog re-push add a time stamp.
std::string speaker_url(py::handle self, py::handle session_id, bool stamped);

// The URL sent to the host's web page: the virtual delay less 200 ms, never below 0.
std::string page_url(py::handle self, py::handle session_id, bool stamped);

// A new dict copied from the server's metadata, with the server's artwork when it has one.
py::dict metadata_copy(py::handle self);

// The web page's control commands: play `url`, and `action` (pause, stop) of a session.
py::dict play_message(const std::string& url, py::handle session_id, py::handle metadata);
py::dict session_message(const char* action, py::handle session_id);

// broadcast_ws(message) of the host's web API as the newest broadcast call, or null when the
// import, the call or the scheduling fails (swallowed: the web page is told on a best-effort
// basis). `what` names a failure of the sending itself in the log; null swallows it.
py::object broadcast(py::handle self, py::handle message, const char* what);

// Runs one step of the audio hub; a failure is logged and the caller carries on.
template <class Step>
void hub_step(const char* what, Step step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    py::object failure = exception_of(e);
    get(global("log"), n().warning)("AudioHub %s failed: %r", what, failure,
                                    py::arg("exc_info") = failure);
  }
}

// The hub session's id for the web page, 0 when there is no hub or it cannot say.
py::object hub_session_id(py::handle self);

}  // namespace corvath::bridge
