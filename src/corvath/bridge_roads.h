#pragma once
// The playback roads of a bridge (corvath/bridge.h): the start, pause, stop and resume of the
// group, in the line of corvath/bridge_line.h.

#include <pybind11/pybind11.h>

#include "corvath/bridge_line.h"

namespace corvath::bridge {

namespace py = pybind11;

// The coroutines of the start, stop and pause roads (Corvath._play_on_target, ._stop_target and
// ._pause_target), placed in the line as `placement` says.
py::object play_road(py::handle self, py::handle stream_url, Placement placement);
py::object stop_road(py::handle self, Placement placement);
py::object pause_road(py::handle self, Placement placement);

// A resume road handed off to the bridge's loop from a server callback's thread: it runs there
// in one go, at its turn.
void hand_off_resume(py::handle self);

// Corvath._resolve_audio_id: the audio id of the track that the server's metadata names, found
// through the first member speaker; None when there is none.
py::object resolve_audio_id(py::handle self);

}  // namespace corvath::bridge
