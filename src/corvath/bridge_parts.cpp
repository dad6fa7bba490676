#include "corvath/bridge_parts.h"

#include <utility>

namespace corvath::bridge {
namespace {

constexpr const char* kDefaultName = "SonVale 全屋播放";

}  // namespace

py::object asyncio_sleep(int seconds) { return get(asyncio(), n().sleep)(seconds); }

py::object hub(py::handle self) { return get(self, n().audio_hub); }

py::object controller(py::handle self) { return get(self, n().controller); }

py::object device_name(py::handle self) {
  py::object config = get(self, n().config);
  if (!truthy(config)) return py::str(kDefaultName);
  py::object name = get(get(config, n().group), n().airplay_name);
  if (!name.is_none() && !PyUnicode_CheckExact(name.ptr())) {
    raise_error(PyExc_TypeError, std::string("group.airplay_name must be str or None, not ") +
                                     Py_TYPE(name.ptr())->tp_name);
  }
  return name;
}

py::object acquire_audio(py::handle self) {
  if (truthy(hub(self)) && get(self, n().audio_lease).is_none()) {
    set(self, n().audio_lease, get(hub(self), n().acquire_source)(kSource, kTarget));
  }
  return get(self, n().audio_lease);
}

void release_audio(py::handle self) {
  py::object lease = get(self, n().audio_lease);
  if (truthy(hub(self)) && !lease.is_none()) {
    get(hub(self), n().release_source)(lease, "airplay stopped");
    set(self, n().audio_lease, py::none());
  }
}

void dropped(const char* what, py::handle failure) {
  log(n().warning, "Group AirPlay %s dropped, the event loop is gone: %r", what, failure);
}

namespace {

py::object wall_now() { return get(global("time"), n().time)(); }

}  // namespace

double wall_seconds() { return wall_now().cast<double>(); }

namespace {

// Whole seconds of the wall clock, as text.
std::string time_stamp() {
  PyObject* whole = PyNumber_Long(wall_now().ptr());
  if (whole == nullptr) throw py::error_already_set();
  return std::string(py::str(py::reinterpret_steal<py::object>(whole)));
}

std::string text(py::handle value) { return std::string(py::str(value)); }

}  // namespace

py::object lease_session_id(py::handle self) {
  py::object lease = get(self, n().audio_lease);
  return truthy(lease) ? get(lease, n().session_id) : py::object(py::int_(0));
}

namespace {

std::string stream_base(py::handle self, py::handle session_id) {
  return "http://" + text(get(self, n().host)) + ":" +
         text(get(get(self, n().config), n().web_port)) +
         "/stream/live.wav?session_id=" + text(session_id);
}

}  // namespace

std::string speaker_url(py::handle self, py::handle session_id, bool stamped) {
  std::string url = stream_base(self, session_id) + "&delay_ms=0";
  if (stamped) url += "&_ts=" + time_stamp();
  return url;
}

std::string page_url(py::handle self, py::handle session_id, bool stamped) {
  py::object virtual_delay = get(get(self, n().config), n().virtual_delay);
  py::object delay = virtual_delay - py::int_(200);
  py::object web_delay = delay > py::int_(0) ? delay : py::int_(0);
  std::string url = stream_base(self, session_id) + "&virtual_delay=" + text(web_delay);
  if (stamped) url += "&_ts=" + time_stamp();
  return url;
}

py::dict metadata_copy(py::handle self) {
  py::object server = get(self, n().airplay_server);
  if (!truthy(server)) return py::dict();
  PyObject* copied = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                         get(server, n().metadata).ptr());
  if (copied == nullptr) throw py::error_already_set();
  py::dict copy = py::reinterpret_steal<py::dict>(copied);
  py::object artwork = get(server, n().artwork);
  if (truthy(artwork)) copy["artwork"] = artwork;
  return copy;
}

namespace {

py::dict control_message(const char* action) {
  py::dict message;
  message["type"] = "control_command";
  message["action"] = action;
  message["target"] = kTarget;
  return message;
}

}  // namespace

py::dict play_message(const std::string& url, py::handle session_id, py::handle metadata) {
  py::dict message = control_message("play_url");
  message["url"] = url;
  message["session_id"] = session_id;
  message["metadata"] = metadata;
  return message;
}

py::dict session_message(const char* action, py::handle session_id) {
  py::dict message = control_message(action);
  message["session_id"] = session_id;
  return message;
}

py::object broadcast(py::handle self, py::handle message, const char* what) {
  try {
    py::object sending = get(py::module_::import("sonvale.web.api"), n().broadcast_ws)(message);
    return make_call(self, Call::kBroadcast, std::move(sending), what);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::object();
  }
}

py::object hub_session_id(py::handle self) {
  py::object session_id = py::int_(0);
  if (truthy(hub(self))) {
    hub_step("get_session", [&] {
      session_id = get(get(hub(self), n().get_session)(), n().get)("session_id", 0);
    });
  }
  return session_id;
}

}  // namespace corvath::bridge
