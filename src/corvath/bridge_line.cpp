#include "corvath/bridge_line.h"

#include <cxxabi.h>

#include <initializer_list>
#include <string>

#include "corvath/finalizing.h"
#include "corvath/interpreter_exit.h"
#include "corvath/traceback.h"

namespace corvath::bridge {

Corvath& state(py::handle self) {
  static const py::detail::type_info* const info = py::detail::get_type_info(typeid(Corvath));
  if (!PyObject_TypeCheck(self.ptr(), info->type)) {
    raise_error(PyExc_TypeError,
                std::string("a Corvath is required, not ") + Py_TYPE(self.ptr())->tp_name);
  }
  py::detail::value_and_holder v_h =
      reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info, false);
  if (!v_h || !v_h.holder_constructed()) {
    raise_error(PyExc_TypeError,
                "Corvath object is not initialised: its __init__() was not called");
  }
  return *v_h.value_ptr<Corvath>();
}

namespace {

bool abandoned(const Corvath& c, std::uint64_t number, Road road) {
  if (number < c.superseded_below) return true;
  return (road == Road::kStart || road == Road::kResume) && number < c.halted_below;
}

}  // namespace

bool abandoned(py::handle self, const RoadTurn& turn) {
  return abandoned(state(self), turn.number(), turn.road());
}

namespace {

bool wait_over(const Corvath& c, std::uint64_t number, Road road, Wait kind) {
  if (c.stopping || abandoned(c, number, road)) return true;
  return kind == Wait::kAnswer ? c.handed > number : number < c.search_moot_below;
}

// The next place in the line for a road of kind `road`, taken now.
std::uint64_t take_place(py::handle self, Road road) {
  Corvath& c = state(self);
  const std::uint64_t number = ++c.handed;
  if (road == Road::kPause || road == Road::kStop) c.superseded_below = number;
  if (road == Road::kStart || road == Road::kPause || road == Road::kStop) {
    c.search_moot_below = number;
  }
  if ((road == Road::kStart || road == Road::kResume) && c.halted) c.halted_below = number + 1;
  return number;
}

}  // namespace

RoadTurn hand_off(py::handle self, Road road) {
  return RoadTurn(self, take_place(self, road), road);
}

RoadTurn road_turn(py::handle self, Road road, Placement placement) {
  return placement == Placement::kAtHandOff ? hand_off(self, road) : RoadTurn(road);
}

namespace {

bool loop_closed(py::handle loop) { return truthy(get(loop, n().is_closed)()); }

}  // namespace

bool ended(py::handle future) {
  return truthy(get(future, n().done)()) || loop_closed(get(future, n().get_loop)());
}

namespace {

// Sets the result of `future` on its own loop's thread; a loop that has closed is left alone.
void wake(py::handle future) {
  if (ended(future)) return;
  py::object loop = get(future, n().get_loop)();
  if (get(asyncio(), n().running_loop)().is(loop)) {
    get(future, n().set_result)(py::none());
    return;
  }
  py::object set_result = py::cpp_function([](py::handle f) {
    ModuleCall entered;
    if (!truthy(get(f, n().done)())) get(f, n().set_result)(py::none());
  });
  try {
    get(loop, n().call_soon_threadsafe)(set_result, future);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
}

void end_turn(py::handle self, std::uint64_t number) {
  Corvath& c = state(self);
  if (number < c.turn) return;  // a road of a loop that has gone
  if (number > c.turn) {
    c.ended_early.insert(number);
  } else {
    ++c.turn;
    while (c.ended_early.erase(c.turn) != 0) ++c.turn;
  }
  // The garbage collector may have cleared the bridge's dict already.
  py::object waiting_roads = get_or(self, n().turns, py::none());
  if (!PyDict_Check(waiting_roads.ptr())) return;
  py::dict turns = py::reinterpret_borrow<py::dict>(waiting_roads);
  py::int_ key(number);
  if (number > c.turn) {
    if (turns.contains(key)) PyDict_DelItem(turns.ptr(), key.ptr());
    return;
  }
  py::int_ next(c.turn);
  if (!turns.contains(next)) return;
  py::object waiting = turns[next];
  PyDict_DelItem(turns.ptr(), next.ptr());
  wake(waiting);
}

}  // namespace

void RoadTurn::end() noexcept {
  if (self_ == nullptr) return;
  PyObject* self = std::exchange(self_, nullptr);
  if (interpreter_finalizing()) return;  // no road runs any more
  // An error being raised meanwhile stays as it is.
  KeptError pending;
  try {
    end_turn(self, number_);
  } catch (abi::__forced_unwind&) {
    wait_for_process_end();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("ending a group AirPlay road");
  } catch (...) {
  }
}

void recheck_wait(py::handle self) {
  py::object waiting = get(self, n().wait);
  if (waiting.is_none()) return;
  const Corvath& c = state(self);
  if (wait_over(c, c.wait_number, c.wait_road, c.wait_kind)) wake(waiting);
}

namespace {

void cancel_calls(py::handle self, std::initializer_list<Call> kinds) {
  py::dict calls = get(self, n().calls);
  for (Call kind : kinds) {
    py::int_ key(static_cast<int>(kind));
    if (!calls.contains(key)) continue;
    py::object call = calls[key];
    if (!ended(call)) get(call, n().cancel)();
  }
}

// The line moves to `loop` and starts afresh there. The roads of the loop it leaves count as
// ended: should that loop run them again, they find themselves superseded. Their tasks and
// calls, and a watchdog of that loop, are left to it.
void reset_line(py::handle self, py::handle loop) {
  Corvath& c = state(self);
  c.superseded_below = c.handed + 1;
  c.turn = c.handed + 1;
  c.ended_early.clear();
  set(self, n().turns, py::dict());
  set(self, n().wait, py::none());
  set(self, n().calls, py::dict());
  set(self, n().tasks, py::set());
  py::object watchdog = get(self, n().poll_task);
  if (truthy(watchdog) && !get(watchdog, n().get_loop)().is(loop)) {
    set(self, n().poll_task, py::none());
  }
}

// The loop that the line runs on; None when it has none or that loop is gone.
py::object line_loop(const Corvath& c) {
  if (!c.line_loop) return py::none();
  return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(c.line_loop.ptr()));
}

}  // namespace

void take_line(py::handle self, py::handle loop) {
  Corvath& c = state(self);
  if (c.line_loop && line_loop(c).is(loop)) return;
  if (c.line_loop) reset_line(self, loop);
  PyObject* weak = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (weak == nullptr) throw py::error_already_set();
  c.line_loop = py::reinterpret_steal<py::object>(weak);
}

void claim_line(py::handle self, const char* what) {
  py::object running = get(asyncio(), n().get_running_loop)();
  py::object owner = line_loop(state(self));
  if (!owner.is_none() && !owner.is(running) && !loop_closed(owner) &&
      truthy(get(owner, n().is_running)())) {
    raise_error(
        PyExc_RuntimeError,
        std::string(what) + ": the bridge's event loop runs in another thread; await this there");
  }
  take_line(self, running);
}

py::object wait_turn(py::handle self, RoadTurn& turn, const char* what) {
  // A road given up on already (superseded, or left behind on a loop that the line moved away
  // from) neither claims the line nor touches what is in it.
  if (turn.placed() && abandoned(self, turn)) return py::object();
  claim_line(self, what);
  if (!turn.placed()) turn.place(self, take_place(self, turn.road()));
  recheck_wait(self);
  if (turn.road() == Road::kPause || turn.road() == Road::kStop) {
    cancel_calls(self, {Call::kSearch, Call::kPush, Call::kPause, Call::kStop});
  }
  if (turn.number() <= state(self).turn || abandoned(self, turn)) return py::object();
  py::object future = get(get(asyncio(), n().get_running_loop)(), n().create_future)();
  py::dict turns = get(self, n().turns);
  turns[py::int_(turn.number())] = future;
  return future;
}

py::object spawn(py::handle self, py::object awaitable, const char* what) {
  py::object task = get(asyncio(), n().ensure_future)(awaitable);
  py::object tasks = get(self, n().tasks);
  get(tasks, n().add)(task);
  py::object add_done = get(task, n().add_done_callback);
  add_done(get(tasks, n().discard));
  add_done(what != nullptr ? failure_logger(what) : failure_swallower());
  return task;
}

py::object make_call(py::handle self, Call kind, py::object awaitable, const char* what) {
  py::object call = spawn(self, std::move(awaitable), what);
  py::dict calls = get(self, n().calls);
  py::int_ key(static_cast<int>(kind));
  if (calls.contains(key)) {
    py::object older = calls[key];
    if (!truthy(get(older, n().done)())) get(older, n().cancel)();
  }
  calls[key] = call;
  return call;
}

py::object begin_wait(py::handle self, const RoadTurn& turn, Wait kind, py::handle call) {
  Corvath& c = state(self);
  if (truthy(get(call, n().done)()) || wait_over(c, turn.number(), turn.road(), kind)) {
    return py::object();
  }
  py::object future = get(get(asyncio(), n().get_running_loop)(), n().create_future)();
  py::object settle = py::cpp_function([](py::handle waiting, py::handle) {
    ModuleCall entered;
    if (!truthy(get(waiting, n().done)())) get(waiting, n().set_result)(py::none());
  });
  get(call, n().add_done_callback)(partial(settle, future));
  set(self, n().wait, future);
  c.wait_number = turn.number();
  c.wait_road = turn.road();
  c.wait_kind = kind;
  return future;
}

bool answered(py::handle call) {
  return truthy(get(call, n().done)()) && !truthy(get(call, n().cancelled)());
}

bool of_running_loop(py::handle task) {
  return get(task, n().get_loop)().is(get(asyncio(), n().running_loop)());
}

}  // namespace corvath::bridge
