#pragma once
// The watchdog of a bridge (corvath/bridge.h): while the group plays, it asks the speakers for
// their status and pushes the stream again when they have stopped on their own.

#include <pybind11/pybind11.h>

namespace corvath::bridge {

namespace py = pybind11;

// Corvath._start_poll: starts the watchdog as a task of the bridge unless one still runs.
void start_poll(py::handle self);

// Cancels the watchdog task and waits for its end. Only the task's own cancellation is
// swallowed: a cancellation of the caller that arrives meanwhile is raised, even when the
// watchdog swallowed the one it was handed. A failure of the task was logged when it ended and
// does not stop the caller.
py::object end_watchdog(py::handle self);

// Corvath._poll_target_state: the watchdog's coroutine.
py::object poll_target_state(py::handle self);

}  // namespace corvath::bridge
