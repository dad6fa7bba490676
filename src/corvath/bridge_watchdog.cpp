#include "corvath/bridge_watchdog.h"

#include <string>

#include "corvath/bridge_line.h"
#include "corvath/bridge_parts.h"
#include "corvath/coroutine.h"
#include "corvath/traceback.h"

namespace corvath::bridge {
namespace {

constexpr int kPollPeriod = 3;
constexpr int kStatusTimeout = 8;
constexpr int kRepushWait = 4;

}  // namespace

void start_poll(py::handle self) {
  py::object task = get(self, n().poll_task);
  if (truthy(task) && !ended(task)) return;
  set(self, n().poll_task, spawn(self, get(self, n().poll_target_state)(), "watchdog"));
}

namespace {

CoTask end_watchdog_body(py::handle self) {
  BodyRef task = get(self, n().poll_task);
  if (!truthy(task)) co_return py::none();
  if (!of_running_loop(task)) {
    set(self, n().poll_task, py::none());
    co_return py::none();
  }
  auto caller_cancels = [] {
    py::object caller = get(asyncio(), n().current_task)();
    return caller.is_none() ? 0L : get(caller, n().cancelling)().cast<long>();
  };
  long before = caller_cancels();
  get(task, n().cancel)();
  try {
    co_await py_await(py::reinterpret_borrow<py::object>(task), task);
  } catch (py::error_already_set& e) {
    if (!is_cancellation(e) && !is_ordinary(e)) throw;
  }
  // A play start during the wait may have started a new watchdog: leave that one alone.
  if (get(self, n().poll_task).is(task)) set(self, n().poll_task, py::none());
  if (caller_cancels() > before) {
    PyErr_SetNone(get(asyncio(), n().cancelled_error).ptr());
    throw py::error_already_set();
  }
  co_return py::none();
}

}  // namespace

py::object end_watchdog(py::handle self) {
  return make_coroutine("Corvath._end_watchdog", {self}, end_watchdog_body(self));
}

namespace {

// The watchdog goes on while the group plays, the bridge runs, and it is the bridge's current
// watchdog, not asked to cancel (a cancellation lost by wait_for must not leave a second one
// running).
bool watchdog_on(py::handle self) {
  if (!truthy(get(self, n().airplay_active)) || !truthy(get(self, n().stream_url))) {
    return false;
  }
  if (state(self).halted) return false;
  // A task asked to cancel ends even when wait_for lost that cancellation on its way.
  py::object task = get(asyncio(), n().current_task)();
  return task.is(get(self, n().poll_task)) && get(task, n().cancelling)().cast<long>() == 0;
}

bool airplay_stopped(py::handle self) {
  py::object server = get(self, n().airplay_server);
  return truthy(server) && !truthy(get(server, n().is_playing));
}

// A call the watchdog awaited was cancelled by a newer command, not the watchdog itself.
bool call_replaced(const py::error_already_set& e) {
  if (!is_cancellation(e)) return false;
  py::object task = get(asyncio(), n().current_task)();
  return !task.is_none() && get(task, n().cancelling)().cast<long>() == 0;
}

// `_play_grace_until` as seconds: a float or a number that converts to one; anything else raises
// TypeError naming the attribute.
double grace_until(py::handle self) {
  py::object grace = get(self, n().play_grace_until);
  double seconds = PyFloat_AsDouble(grace.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string("Corvath._play_grace_until must be a number, not ") +
                                     Py_TYPE(grace.ptr())->tp_name);
  }
  return seconds;
}

// The group's status, asked of the controller with kStatusTimeout.
py::object status_query(py::handle self) {
  return get(asyncio(), n().wait_for)(get(controller(self), n().get_status)(),
                                      py::arg("timeout") = kStatusTimeout);
}

// The watchdog pushes the stream again, with a fresh time stamp and a fresh grace period.
py::object push_again(py::handle self) {
  std::string fresh = speaker_url(self, lease_session_id(self), true);
  set(self, n().play_grace_until, py::float_(wall_seconds() + kGraceSeconds));
  return make_call(self, Call::kPush,
                   get(controller(self), n().play_url)(fresh, get(self, n().session_audio_id)),
                   nullptr);
}

CoTask poll_body(py::handle self) {
  try {
    while (watchdog_on(self)) {
      co_await py_await(asyncio_sleep(kPollPeriod));
      if (!watchdog_on(self) || airplay_stopped(self)) break;
      if (wall_seconds() < grace_until(self)) continue;
      try {
        BodyRef status = co_await py_await(status_query(self));
        if (!watchdog_on(self)) break;
        if (get(status, n().get)("status", 0).equal(py::int_(1))) continue;
        status.drop();
        log(n().info, "[Group] 全屋播放检测到中断，等待后自动续播...");
        co_await py_await(asyncio_sleep(kRepushWait));
        if (!watchdog_on(self) || airplay_stopped(self)) break;
        co_await py_await(push_again(self));
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e) && !call_replaced(e)) throw;
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_cancellation(e)) throw;
  }
  co_return py::none();
}

}  // namespace

py::object poll_target_state(py::handle self) {
  return make_coroutine("Corvath._poll_target_state", {self}, poll_body(self));
}

}  // namespace corvath::bridge
