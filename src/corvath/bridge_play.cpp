// The start road of a bridge, and the search for the track's audio id that it makes.

#include <source_location>
#include <string>
#include <utility>

#include "corvath/bridge_line.h"
#include "corvath/bridge_parts.h"
#include "corvath/bridge_roads.h"
#include "corvath/bridge_watchdog.h"
#include "corvath/coroutine.h"
#include "corvath/interpreter_exit.h"
#include "corvath/traceback.h"

namespace corvath::bridge {
namespace {

constexpr double kSearchTimeout = 3.0;

}  // namespace

namespace {

py::object default_audio_id(py::handle self) {
  py::object config = get(self, n().config);
  if (!truthy(config)) return py::str("");
  return get_or(config, n().default_audio_id, py::str(""));
}

// `metadata[key]` stripped, "" for a falsy or missing value.
py::object stripped_field(py::handle metadata, const char* key) {
  py::object value = get(metadata, n().get)(key);
  if (!truthy(value)) value = py::str("");
  return get(value, n().strip)();
}

CoTask resolve_audio_id_body(py::handle self) {
  BodyRef title;
  BodyRef artist;
  {
    py::object server = get(self, n().airplay_server);
    py::object metadata = truthy(server) ? get(server, n().metadata) : py::object(py::dict());
    title = stripped_field(metadata, "title");
    artist = stripped_field(metadata, "artist");
  }
  if (!truthy(title)) co_return py::none();
  BodyRef members = get(controller(self), n().get_member_controllers)();
  if (!truthy(members)) co_return py::none();
  BodyRef found;
  try {
    BodyRef answer = get(asyncio(), n().wait_for)(
        get(members.get()[py::int_(0)], n().search_audio_id)(title.get(), artist.get(),
                                                             py::arg("fuzzy_fallback") = true),
        py::arg("timeout") = kSearchTimeout);
    members.drop();
    artist.drop();
    found = co_await py_await(answer.take(), title);
    if (truthy(found) && !PyUnicode_CheckExact(found.get().ptr())) {
      raise_error(PyExc_TypeError, std::string("search_audio_id() answered ") +
                                       Py_TYPE(found.get().ptr())->tp_name + ", not str");
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(n().warning, "Group audio ID search error for %s: %s", title.get(), e.value());
    found = py::none();
  }
  co_return truthy(found) ? found.take() : py::none();
}

// A start that the hub can no longer serve: the bridge is left inactive and the lease goes back
// to the hub that granted it.
void reject_start(py::handle self, py::handle lease_hub) {
  set(self, n().airplay_active, py::bool_(false));
  set(self, n().stream_url, py::str(""));
  py::object lease = get(self, n().audio_lease);
  if (lease.is_none()) return;
  if (truthy(lease_hub)) {
    hub_step("release_source",
             [&] { get(lease_hub, n().release_source)(lease, "airplay stopped"); });
  }
  set(self, n().audio_lease, py::none());
}

// The speakers' answer to the start's push: falsy is a refusal. When the road did not wait for
// it (a later road came), the answer is judged when it comes.
void judge_push(py::handle push, py::handle session_id) {
  auto judge = [](py::handle answer, py::handle id) {
    if (!truthy(answer)) log(n().warning, "Group Xiaomi Egress rejected: session_id=%s", id);
  };
  if (answered(push)) {
    judge(get(push, n().result)(), session_id);
    return;
  }
  if (truthy(get(push, n().done)())) return;  // a newer command took its place
  py::object judge_later = py::cpp_function([judge](py::handle id, py::handle call) {
    ModuleCall entered;
    if (answered(call) && get(call, n().exception)().is_none()) {
      judge(get(call, n().result)(), id);
    }
  });
  get(push, n().add_done_callback)(partial(judge_later, session_id));
  get(push, n().add_done_callback)(failure_logger("play start push"));
}

// `first, second = value` as Python unpacks into two names: at most three items are read, so that
// an endless iterable fails as quickly as a triple. A failure names `where`.
std::pair<py::object, py::object> unpack_pair(
    py::handle value, std::source_location where = std::source_location::current()) {
  auto fail = [&] {
    add_traceback_entry(where);
    throw py::error_already_set();
  };
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      raise_error(
          PyExc_TypeError,
          std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object",
          where);
    }
    fail();
  }
  py::object owned_iterator = py::reinterpret_steal<py::object>(iterator);
  py::object read[2];
  for (int i = 0; i < 2; ++i) {
    read[i] = py::reinterpret_steal<py::object>(PyIter_Next(iterator));
    if (read[i]) continue;
    if (PyErr_Occurred()) fail();
    raise_error(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(i) + ")", where);
  }
  if (py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator))) {
    raise_error(PyExc_ValueError, "too many values to unpack (expected 2)", where);
  }
  if (PyErr_Occurred()) fail();
  return {std::move(read[0]), std::move(read[1])};
}

CoTask play_body(py::handle self, py::handle stream_url, RoadTurn turn) {
  co_await py_await(wait_turn(self, turn, "Corvath._play_on_target()"));
  if (abandoned(self, turn)) co_return py::none();
  set(self, n().stream_url, stream_url);
  set(self, n().airplay_active, py::bool_(true));
  set(self, n().play_grace_until, py::float_(wall_seconds() + kGraceSeconds));
  if (!truthy(acquire_audio(self))) {
    log(n().warning, "AudioHub is busy; rejected group AirPlay stream");
    set(self, n().airplay_active, py::bool_(false));
    co_return py::none();
  }
  BodyRef lease_hub = hub(self);
  BodyRef custom_default = default_audio_id(self);
  BodyRef search = make_call(self, Call::kSearch, get(self, n().resolve_audio_id)(), nullptr);
  co_await py_await(begin_wait(self, turn, Wait::kSearch, search),
                    {search, lease_hub, custom_default});
  BodyRef found = py::none();
  if (answered(search)) {
    found = get(search, n().result)();
  } else if (!truthy(get(search, n().done)())) {
    get(search, n().cancel)();  // nobody waits for it any more
  }
  search.drop();
  if (abandoned(self, turn)) co_return py::none();
  py::handle audio_id = Py_None;
  if (truthy(found)) {
    audio_id = found;
  } else if (truthy(custom_default)) {
    audio_id = custom_default;
  }
  set(self, n().session_audio_id, audio_id);
  found.drop();
  custom_default.drop();
  if (!truthy(hub(self))) {
    log(n().warning, "Group Xiaomi target rejected AirPlay stream for %s", device_name(self));
    reject_start(self, lease_hub);
    co_return py::none();
  }
  lease_hub.drop();
  BodyRef metadata = metadata_copy(self);
  BodyRef session_id;
  BodyRef push;
  std::string page;
  {
    py::object lease_id = lease_session_id(self);
    std::string speakers = speaker_url(self, lease_id, false);
    page = page_url(self, lease_id, false);
    py::dict capabilities;
    capabilities["play_pause"] = true;
    capabilities["seek"] = false;
    capabilities["previous"] = false;
    capabilities["next"] = false;
    session_id = get(hub(self), n().begin_session)(kSource, kTarget, metadata.get(), page,
                                                   py::arg("capabilities") = capabilities,
                                                   py::arg("lease") = get(self, n().audio_lease));
    push = make_call(self, Call::kPush,
                     get(controller(self), n().play_url)(speakers, get(self, n().session_audio_id)),
                     nullptr);
  }
  co_await py_await(begin_wait(self, turn, Wait::kAnswer, push), {push, session_id, metadata});
  if (abandoned(self, turn)) co_return py::none();
  judge_push(push, session_id);
  py::object server = get(self, n().airplay_server);
  if (truthy(hub(self)) && truthy(server)) {
    auto [position_ms, duration_ms] = unpack_pair(get(server, n().progress));
    if (!position_ms.is_none()) {
      get(hub(self), n().update_session_progress)(position_ms, duration_ms);
    }
  }
  broadcast(self, play_message(page, session_id, metadata), "play_url broadcast");
  start_poll(self);
  log(n().info, "Group AirPlay stream attached to speakers (%s)", device_name(self));
  co_return py::none();
}

}  // namespace

py::object play_road(py::handle self, py::handle stream_url, Placement placement) {
  return make_coroutine("Corvath._play_on_target", {self, stream_url},
                        play_body(self, stream_url, road_turn(self, Road::kStart, placement)));
}

py::object resolve_audio_id(py::handle self) {
  return make_coroutine("Corvath._resolve_audio_id", {self}, resolve_audio_id_body(self));
}

}  // namespace corvath::bridge
