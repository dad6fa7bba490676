// The pause and stop roads of a bridge: both halt the group here first, then send the group's
// command to the speakers.

#include "corvath/bridge_line.h"
#include "corvath/bridge_parts.h"
#include "corvath/bridge_roads.h"
#include "corvath/bridge_watchdog.h"
#include "corvath/coroutine.h"

namespace corvath::bridge {

namespace {

// The group's `command` (its stop or pause) as the newest call of its kind, unless the road is
// abandoned by now; a command that cannot be made ends the road as it is. Returns the wait for
// the speakers' answer, or null when the road does not wait for it.
py::object group_command(py::handle self, const RoadTurn& turn, Call kind, py::handle command) {
  if (abandoned(self, turn)) return py::object();
  py::object call;
  try {
    call = make_call(self, kind, get(controller(self), command)(), nullptr);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::object();
  }
  return begin_wait(self, turn, Wait::kAnswer, call);
}

// The bridge stops playing and gives the hub's lease back. Returns the hub session's id from
// before.
py::object stop_playing(py::handle self) {
  set(self, n().airplay_active, py::bool_(false));
  set(self, n().stream_url, py::str(""));
  set(self, n().session_audio_id, py::none());
  py::object session_id = hub_session_id(self);
  if (truthy(hub(self))) hub_step("release_source", [&] { release_audio(self); });
  return session_id;
}

CoTask stop_road_body(py::handle self, RoadTurn turn) {
  co_await py_await(wait_turn(self, turn, "Corvath._stop_target()"));
  BodyRef session_id = stop_playing(self);
  // Superseded by a later pause or stop: the lease is given back, the rest is left to that one.
  if (abandoned(self, turn)) co_return py::none();
  broadcast(self, session_message("stop", session_id.take()), "stop broadcast");
  co_await py_await(end_watchdog(self));
  co_await py_await(group_command(self, turn, Call::kStop, n().stop));
  co_return py::none();
}

// The bridge pauses: its watchdog ends, the hub pauses its source and the web page is told.
// Returns the wait for the page's answer, or null when the road does not wait for it.
py::object pause_playing(py::handle self, const RoadTurn& turn) {
  set(self, n().airplay_active, py::bool_(false));
  py::object watchdog = get(self, n().poll_task);
  if (truthy(watchdog)) {
    get(watchdog, n().cancel)();
    set(self, n().poll_task, py::none());
  }
  py::object session_id = hub_session_id(self);
  py::object lease = get(self, n().audio_lease);
  if (truthy(hub(self)) && truthy(lease)) {
    hub_step("pause_source", [&] { get(hub(self), n().pause_source)(lease); });
  }
  py::object sending = broadcast(self, session_message("pause", session_id), nullptr);
  if (!sending) return py::object();
  return begin_wait(self, turn, Wait::kAnswer, sending);
}

CoTask pause_road_body(py::handle self, RoadTurn turn) {
  co_await py_await(wait_turn(self, turn, "Corvath._pause_target()"));
  if (abandoned(self, turn)) co_return py::none();
  co_await py_await(pause_playing(self, turn));
  co_await py_await(group_command(self, turn, Call::kPause, n().pause));
  co_return py::none();
}

}  // namespace

py::object stop_road(py::handle self, Placement placement) {
  return make_coroutine("Corvath._stop_target", {self},
                        stop_road_body(self, road_turn(self, Road::kStop, placement)));
}

py::object pause_road(py::handle self, Placement placement) {
  return make_coroutine("Corvath._pause_target", {self},
                        pause_road_body(self, road_turn(self, Road::kPause, placement)));
}

}  // namespace corvath::bridge
