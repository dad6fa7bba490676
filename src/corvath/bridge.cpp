#include "corvath/bridge.h"

#include <cxxabi.h>

#include <cstdint>
#include <string>
#include <utility>

#include "corvath/bridge_line.h"
#include "corvath/bridge_parts.h"
#include "corvath/bridge_roads.h"
#include "corvath/bridge_watchdog.h"
#include "corvath/coroutine.h"
#include "corvath/finalizing.h"
#include "corvath/host.h"
#include "corvath/interpreter_exit.h"
#include "corvath/names.h"
#include "corvath/traceback.h"

namespace corvath {
namespace bridge {
namespace {

// Title, artist and album as text, joined with NUL: a falsy or missing value gives "".
std::string track_key(py::handle metadata) {
  std::string key;
  const char* fields[] = {"title", "artist", "album"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) key.push_back('\0');
    py::object value = get(metadata, n().get)(fields[i]);
    if (truthy(value)) key += std::string(py::str(value));
  }
  return key;
}

void on_metadata_change(py::handle self, py::handle metadata, py::handle artwork) {
  require_dict(metadata, "_on_metadata_change", "metadata");
  require_str(artwork, "_on_metadata_change", "artwork", true);
  if (!truthy(hub(self))) return;
  py::dict payload = py::reinterpret_steal<py::dict>(PyDict_Copy(metadata.ptr()));
  py::str key(track_key(metadata));
  if (!artwork.is_none() || !key.equal(get(self, n().metadata_track_key))) {
    payload["artwork"] =
        truthy(artwork) ? py::reinterpret_borrow<py::object>(artwork) : py::str("");
  }
  set(self, n().metadata_track_key, key);
  get(hub(self), n().update_session_metadata)(payload);
}

void on_progress_change(py::handle self, py::handle position, py::handle duration) {
  py::object position_ms = to_int(position, "_on_progress_change", "position_ms");
  py::object duration_ms = duration.is_none()
                               ? py::none()
                               : to_int(duration, "_on_progress_change", "duration_ms");
  if (truthy(hub(self))) get(hub(self), n().update_session_progress)(position_ms, duration_ms);
}

bool loop_running(py::handle self) {
  py::object loop = get(self, n().loop);
  return truthy(loop) && truthy(get(loop, n().is_running)());
}

// Submits `coro` to the bridge's loop from a foreign thread. Its outcome is logged when it fails;
// a loop that closed since it was found running is logged and the coroutine closed.
void submit(py::handle self, py::object coro, const char* what) {
  py::object future;
  py::object failure;
  try {
    future = get(asyncio(), n().run_coroutine_threadsafe)(coro, get(self, n().loop));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = e.value();
  }
  // Outside the handler: a pybind11 error that the finalizing interpreter unwinds would take the
  // GIL in its destructor.
  if (failure) {
    close_unawaited(coro);
    dropped(what, failure);
    return;
  }
  get(future, n().add_done_callback)(failure_logger(what));
}

// An awaitable that a coroutine is given to run: closed, when it is a coroutine, if the coroutine
// ends (or is closed before its first step) without having handed it on.
class OwnedAwaitable {
 public:
  explicit OwnedAwaitable(py::handle awaitable) : awaitable_(awaitable.ptr()) {}
  OwnedAwaitable(OwnedAwaitable&& other) noexcept
      : awaitable_(std::exchange(other.awaitable_, nullptr)) {}
  OwnedAwaitable(const OwnedAwaitable&) = delete;
  OwnedAwaitable& operator=(const OwnedAwaitable&) = delete;
  OwnedAwaitable& operator=(OwnedAwaitable&&) = delete;
  ~OwnedAwaitable() {
    if (awaitable_ == nullptr || interpreter_finalizing()) return;
    KeptError pending;
    try {
      close_unawaited(awaitable_);
    } catch (abi::__forced_unwind&) {
      wait_for_process_end();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing an unawaited group AirPlay call");
    } catch (...) {
    }
  }
  py::object take() {
    return py::reinterpret_borrow<py::object>(std::exchange(awaitable_, nullptr));
  }

 private:
  PyObject* awaitable_;  // borrowed: the coroutine that owns this keeps it
};

// On the loop: the volume change becomes the newest volume call of the group.
CoTask volume_body(py::handle self, OwnedAwaitable change) {
  make_call(self, Call::kVolume, change.take(), "volume change");
  co_return py::none();
}

void on_volume_change(py::handle self, py::handle vol_db) {
  // __float__ or __index__ only: a str is no volume.
  double as_double = PyFloat_AsDouble(vol_db.ptr());
  if (as_double == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  py::object db = py::float_(as_double);
  py::object config = get(self, n().config);
  py::object fallback =
      truthy(config) ? get(config, n().default_xiaomi_volume) : py::object(py::int_(30));
  py::object volume = global("airplay_db_to_xiaomi_volume")(db, fallback);
  if (!loop_running(self)) return;
  py::object change = get(controller(self), n().set_volume)(volume);
  submit(self,
         make_coroutine("Corvath._on_volume_change", {self, change},
                        volume_body(self, OwnedAwaitable(change))),
         "volume change");
}

// Cancels every task the relay started that is still running but the current one; returns
// their end to await, or null when there was none.
py::object cancel_running_tasks(py::handle self) {
  py::object current = get(asyncio(), n().current_task)();
  py::list pending;
  for (py::handle task : py::list(get(self, n().tasks))) {
    if (task.is(current) || truthy(get(task, n().done)()) || !of_running_loop(task)) continue;
    get(task, n().cancel)();
    pending.append(task);
  }
  if (pending.empty()) return py::object();
  return get(asyncio(), n().gather)(*pending, py::arg("return_exceptions") = true);
}

// Cancels every task the relay started that is still running, and waits for their end. The
// caller's own cancellation meanwhile is raised.
CoTask cancel_tasks_body(py::handle self) {
  co_await py_await(cancel_running_tasks(self));
  co_return py::none();
}

// Corvath.start in progress: a start that fails or is cancelled may be tried again.
class StartingScope {
 public:
  explicit StartingScope(Corvath& c) : c_(c) { c_.phase = Corvath::Phase::kStarting; }
  StartingScope(const StartingScope&) = delete;
  StartingScope& operator=(const StartingScope&) = delete;
  ~StartingScope() {
    if (c_.phase == Corvath::Phase::kStarting) c_.phase = Corvath::Phase::kIdle;
  }

 private:
  Corvath& c_;
};

// Corvath.stop in progress, however it ends.
class StoppingScope {
 public:
  explicit StoppingScope(Corvath& c) : c_(c) { c_.stopping = true; }
  StoppingScope(const StoppingScope&) = delete;
  StoppingScope& operator=(const StoppingScope&) = delete;
  ~StoppingScope() { c_.stopping = false; }

 private:
  Corvath& c_;
};

py::object cancel_tasks(py::handle self) {
  return make_coroutine("Corvath._cancel_tasks", {self}, cancel_tasks_body(self));
}

// The bridge takes the line and the running loop, and makes its AirPlay server, with its own
// methods as the server's callbacks. Returns the server's start to await.
py::object make_server(py::handle self) {
  py::object loop = get(asyncio(), n().get_running_loop)();
  take_line(self, loop);
  state(self).halted = false;
  set(self, n().loop, loop);
  py::object server = global("AirPlayServer")(get(self, n().host), device_name(self),
                                              get(self, n().shared_zeroconf),
                                              py::arg("speaker_hardware") = "GROUP");
  set(self, n().airplay_server, server);
  const py::object* callbacks[][2] = {
      {&n().on_play_start, &n().on_play_start_method},
      {&n().on_play_stop, &n().on_play_stop_method},
      {&n().on_play_pause, &n().on_play_pause_method},
      {&n().on_play_resume, &n().on_play_resume_method},
      {&n().on_volume_change, &n().on_volume_change_method},
      {&n().on_metadata_change, &n().on_metadata_change_method},
      {&n().on_progress_change, &n().on_progress_change_method}};
  for (auto& [server_name, method] : callbacks) set(server, *server_name, get(self, *method));
  return get(server, n().start)();
}

CoTask start_body(py::handle self) {
  Corvath& c = state(self);
  if (c.phase != Corvath::Phase::kIdle) {
    raise_error(PyExc_RuntimeError, c.phase == Corvath::Phase::kStarting
                                        ? "Corvath.start(): the bridge is already starting"
                                        : "Corvath.start(): the bridge is already started");
  }
  StartingScope starting_scope(c);
  BodyRef starting = make_server(self);
  const std::uint64_t stops = c.stops;
  co_await py_await(starting.take());
  if (c.stops != stops) {
    raise_error(PyExc_RuntimeError, "Corvath.start(): the bridge was stopped while it started");
  }
  c.phase = Corvath::Phase::kStarted;
  log(n().info, "Started Group AirPlay bridge %s on rtsp=%s", device_name(self),
      get(get(self, n().airplay_server), n().rtsp_port));
  co_return py::none();
}

// The AirPlay server's stop, or null when the bridge has no server.
py::object stop_server(py::handle self) {
  py::object server = get(self, n().airplay_server);
  if (!truthy(server)) return py::object();
  return get(server, n().stop)();
}

CoTask stop_body(py::handle self) {
  claim_line(self, "Corvath.stop()");
  Corvath& c = state(self);
  // Start and resume roads handed off before the end of this stop, or after it until the next
  // start, are dropped; pause and stop roads still run, those that the server reports while it
  // stops included.
  ++c.stops;
  c.halted = true;
  c.halted_below = c.handed + 1;
  StoppingScope stopping(c);
  set(self, n().airplay_active, py::bool_(false));
  recheck_wait(self);
  co_await py_await(end_watchdog(self));
  if (BodyRef stopping_server = stop_server(self)) {
    co_await py_await(stopping_server.take());
    set(self, n().airplay_server, py::none());
  }
  hub_step("release_source", [&] { release_audio(self); });
  {
    RoadTurn drain = hand_off(self, Road::kDrain);
    co_await py_await(wait_turn(self, drain, "Corvath.stop()"));
  }
  // The calls those roads made reach the speakers before the waits for them are cancelled.
  for (int i = 0; i < 2; ++i) co_await py_await(asyncio_sleep(0));
  co_await py_await(cancel_tasks(self));
  state(self).phase = Corvath::Phase::kIdle;
  co_return py::none();
}

py::dict snapshot(py::handle self) {
  py::list members = get(controller(self), n().get_member_controllers)();
  py::object server = get(self, n().airplay_server);
  bool has_server = truthy(server);
  py::object name = device_name(self);
  py::dict snap;
  snap["id"] = kTarget;
  snap["did"] = kTarget;
  snap["name"] = name;
  snap["airplay_name"] = name;
  snap["hardware"] = "GROUP";
  snap["active"] = py::bool_(has_server && truthy(get(server, n().is_playing)));
  snap["client_name"] = has_server ? get(server, n().client_name) : py::object(py::str(""));
  snap["metadata"] = has_server ? get(server, n().metadata) : py::object(py::dict());
  snap["artwork"] = has_server ? get(server, n().artwork) : py::object(py::none());
  snap["rtsp_port"] = has_server ? get(server, n().rtsp_port) : py::object(py::int_(0));
  snap["stream_url"] = get(self, n().stream_url);
  snap["use_music_api"] = false;
  snap["member_count"] = py::len(members);
  return snap;
}

// A method of Corvath: `body` runs once `self` is known to be an initialised bridge.
template <class Result, class... Args>
auto method(Result (*body)(py::handle, Args...)) {
  return [body](py::handle self, Args... args) -> Result {
    ModuleCall entered;
    state(self);
    return body(self, std::move(args)...);
  };
}

py::object start_coroutine(py::handle self) {
  return make_coroutine("Corvath.start", {self}, start_body(self));
}

py::object stop_coroutine(py::handle self) {
  return make_coroutine("Corvath.stop", {self}, stop_body(self));
}

void on_play_start(py::handle self, py::handle stream_url) {
  require_str(stream_url, "_on_play_start", "stream_url", false);
  if (!loop_running(self)) return;
  submit(self, play_road(self, stream_url, Placement::kAtHandOff), "play start");
}

void on_play_stop(py::handle self) {
  if (!loop_running(self)) return;
  submit(self, stop_road(self, Placement::kAtHandOff), "stop");
}

void on_play_pause(py::handle self) {
  if (!loop_running(self)) return;
  submit(self, pause_road(self, Placement::kAtHandOff), "pause");
}

void on_play_resume(py::handle self) {
  if (!loop_running(self)) return;
  hand_off_resume(self);
}

py::object play_on_target(py::handle self, py::handle stream_url) {
  require_str(stream_url, "_play_on_target", "stream_url", false);
  return play_road(self, stream_url, Placement::kWhenRun);
}

py::object stop_target(py::handle self) { return stop_road(self, Placement::kWhenRun); }

py::object pause_target(py::handle self) { return pause_road(self, Placement::kWhenRun); }

// Corvath as Python sees it.
void define_class(py::module_& m) {
  py::class_<Corvath>(m, "Corvath", py::dynamic_attr(),
                      "全屋虚拟 AirPlay 桥接器，连接全屋组控制器与独立 AirPlayServer。")
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, py::object host, py::object group_controller,
             py::object zeroconf, py::object config, py::object audio_hub) {
            require_str(host, "Corvath", "host", false);
            v_h.value_ptr() = new Corvath();
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            set(self, n().host, host);
            set(self, n().controller, group_controller);
            set(self, n().shared_zeroconf, zeroconf);
            set(self, n().config, config);
            set(self, n().audio_hub, audio_hub);
            set(self, n().airplay_server, py::none());
            set(self, n().loop, py::none());
            set(self, n().stream_url, py::str(""));
            set(self, n().airplay_active, py::bool_(false));
            set(self, n().poll_task, py::none());
            set(self, n().play_grace_until, py::float_(0.0));
            set(self, n().session_audio_id, py::none());
            set(self, n().metadata_track_key, py::str(""));
            set(self, n().audio_lease, py::none());
            set(self, n().tasks, py::set());
            set(self, n().calls, py::dict());
            set(self, n().turns, py::dict());
            set(self, n().wait, py::none());
          },
          py::detail::is_new_style_constructor(), py::arg("host"), py::arg("group_controller"),
          py::arg("shared_zeroconf") = py::none(), py::arg("config") = py::none(),
          py::arg("audio_hub") = py::none())
      .def("_acquire_audio", method(acquire_audio))
      .def("_release_audio", method(release_audio))
      .def_property_readonly("device_name", method(device_name))
      .def("start", method(start_coroutine))
      .def("stop", method(stop_coroutine))
      .def("_on_metadata_change", method(on_metadata_change), py::arg("metadata"),
           py::arg("artwork"))
      .def("_on_progress_change", method(on_progress_change), py::arg("position_ms"),
           py::arg("duration_ms"))
      .def("_on_volume_change", method(on_volume_change), py::arg("vol_db"))
      .def("_on_play_start", method(on_play_start), py::arg("stream_url"))
      .def("_on_play_stop", method(on_play_stop))
      .def("_on_play_pause", method(on_play_pause))
      .def("_on_play_resume", method(on_play_resume))
      .def("_play_on_target", method(play_on_target), py::arg("stream_url"))
      .def("_stop_target", method(stop_target))
      .def("_pause_target", method(pause_target))
      .def("_resolve_audio_id", method(resolve_audio_id),
           "从当前 AirPlay 元数据中解析并检索曲库匹配的 audioID。")
      .def("_start_poll", method(start_poll))
      .def("_poll_target_state", method(poll_target_state))
      .def("snapshot", method(snapshot));
}

}  // namespace
}  // namespace bridge

void register_bridge(py::module_& m) { bridge::define_class(m); }

}  // namespace corvath
