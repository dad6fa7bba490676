#pragma once
// The C++ side of a bridge (corvath/bridge.h) and the line of its playback roads; the tasks and
// calls that the roads make. Everything here runs on the bridge's event loop with the GIL held,
// but `hand_off`, which a server callback calls on its own thread.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <set>
#include <utility>

#include "corvath/host.h"
#include "corvath/names.h"

namespace corvath::bridge {

namespace py = pybind11;

// The playback roads, handed off by the AirPlay server's callbacks (and `kDrain`, the place that
// Corvath.stop takes in the line to wait for the roads before it).
enum class Road { kStart, kPause, kResume, kStop, kDrain };

// Calls that the relay makes of the speakers (through the group controller) and of the host's
// web page. Of each kind only the newest still waits: a newer call of the kind cancels the older
// one, and a pause or stop cancels those of the searches, pushes, pauses and stops before it.
enum class Call { kSearch, kPush, kPause, kStop, kVolume, kBroadcast };

// What the road holding the turn waits for: the audio id search (given up for a later start,
// pause or stop) or the answer to a command (given up as soon as any later road is handed off).
enum class Wait { kSearch, kAnswer };

// The C++ side of a bridge: its phase and the line of its playback roads. Roads run in the order
// they were handed off, one at a time: each takes the next number at its hand-off and its turn
// when every road before it has ended. A road is abandoned only when a later pause or stop
// supersedes it, and start and resume roads when Corvath.stop drops them. An abandoned road
// needs no turn: it ends as soon as it reaches the loop, a stop after giving its lease back.
// The road holding the turn waits for the speakers' answer only until a later road comes. The
// Python objects of the line (the turn futures, the current wait, the calls, the tasks) live in
// the instance dict, where the garbage collector sees them.
struct Corvath {
  enum class Phase { kIdle, kStarting, kStarted };
  Phase phase = Phase::kIdle;
  std::uint64_t handed = 0;             // the last road handed off
  std::uint64_t turn = 1;               // the road whose turn it is
  std::set<std::uint64_t> ended_early;  // roads that ended before their turn came
  std::uint64_t superseded_below = 0;   // a later pause or stop supersedes the roads below
  std::uint64_t search_moot_below = 0;  // a later start, pause or stop: their search is moot
  std::uint64_t halted_below = 0;       // start and resume roads below: dropped by Corvath.stop
  std::uint64_t stops = 0;              // Corvath.stop calls so far
  bool halted = false;    // from Corvath.stop to the next start, start and resume roads drop
  bool stopping = false;  // while Corvath.stop runs no road waits for an answer
  // A weak reference to the event loop that the line runs on (null before the first road or
  // start): the roads in line, the turn futures, `_wait`, the calls and the tasks are its.
  py::object line_loop;
  // The wait of the road holding the turn; its future is `_wait`.
  std::uint64_t wait_number = 0;
  Road wait_road = Road::kDrain;
  Wait wait_kind = Wait::kAnswer;
};

// The C++ side of `self`. A Corvath made by __new__ alone, whose __init__ never ran, has none:
// pybind11 would hand out memory that was never constructed.
Corvath& state(py::handle self);

inline const Names& n() { return names(); }

inline py::object asyncio() { return global("asyncio"); }

// --- the line of roads ------------------------------------------------------------------------

// One road's place in the line. Ending it (at the latest when it is destroyed: a coroutine
// frame closed before it ran, a hand-off dropped with its loop) lets the next road go. A turn
// made without a number has no place yet: its road takes one when it reaches the loop
// (`wait_turn`).
class RoadTurn {
 public:
  RoadTurn(py::handle self, std::uint64_t number, Road road)
      : self_(self.ptr()), number_(number), road_(road) {}
  explicit RoadTurn(Road road) : self_(nullptr), number_(0), road_(road) {}
  RoadTurn(RoadTurn&& other) noexcept
      : self_(std::exchange(other.self_, nullptr)), number_(other.number_), road_(other.road_) {}
  RoadTurn(const RoadTurn&) = delete;
  RoadTurn& operator=(const RoadTurn&) = delete;
  RoadTurn& operator=(RoadTurn&&) = delete;
  ~RoadTurn() { end(); }

  std::uint64_t number() const { return number_; }
  Road road() const { return road_; }
  bool placed() const { return number_ != 0; }
  void place(py::handle self, std::uint64_t number) {
    self_ = self.ptr();
    number_ = number;
  }
  void end() noexcept;
  void forget() noexcept { self_ = nullptr; }

 private:
  PyObject* self_;  // borrowed: whatever carries the turn keeps the bridge alive longer
  std::uint64_t number_;
  Road road_;
};

// True when the road of `turn` has been given up on: a later pause or stop superseded it, or,
// for a start or resume, Corvath.stop dropped it.
bool abandoned(py::handle self, const RoadTurn& turn);

// Takes the next place in the line; called on the thread that hands the road off.
RoadTurn hand_off(py::handle self, Road road);

// When a road takes its place. A road that a callback hands off to the loop takes it at the
// hand-off, so that roads keep the order of the server's callbacks. A road coroutine that the
// host makes takes it when it first runs: one that is never run, or runs later, holds no other
// road up.
enum class Placement { kAtHandOff, kWhenRun };

// The turn of a new road of kind `road`, placed as `placement` says.
RoadTurn road_turn(py::handle self, Road road, Placement placement);

// True when `future` is done, or belongs to a loop that has closed: nothing finishes it then.
bool ended(py::handle future);

// Ends the wait of the road holding the turn when it should no longer wait.
void recheck_wait(py::handle self);

// The line runs on `loop` from now on; moved there from another loop, it starts afresh.
void take_line(py::handle self, py::handle loop);

// `what` (a road or Corvath.stop) runs on the running loop and needs the line there. The line
// may move from a loop that has closed or stopped: nothing runs its roads any more. A loop that
// runs in another thread keeps it: `what` raises RuntimeError at once, since no wait on that
// loop could be ended from here, nor its tasks cancelled, and it would wait for them forever.
void claim_line(py::handle self, const char* what);

// A road reaches the loop (as `what`): it claims the line for its loop and takes its place if it
// has none yet, a wait that it makes pointless ends, a pause or stop cancels the calls still
// waiting from before it. Returns the future to await until the road's turn, or null when the
// turn has come or the road is abandoned already (it has nothing to wait for: every road before
// it is abandoned too).
py::object wait_turn(py::handle self, RoadTurn& turn, const char* what);

// --- tasks and calls --------------------------------------------------------------------------

// Runs `awaitable` as a task that the bridge keeps until it is done. A failure is logged as
// `what` or, with `what` null, left to whoever looks at the task (and not reported as never
// retrieved).
py::object spawn(py::handle self, py::object awaitable, const char* what);

// Runs `awaitable` as the newest call of its kind; the older one still waiting is cancelled.
py::object make_call(py::handle self, Call kind, py::object awaitable, const char* what);

// The future that the road holding the turn awaits while `call` runs, or null when it is not
// to wait at all. It is done when the call is, or as soon as the road should no longer wait.
py::object begin_wait(py::handle self, const RoadTurn& turn, Wait kind, py::handle call);

// True when `call` is done and was not cancelled: its result or exception is there to read.
bool answered(py::handle call);

// True when `task` belongs to the running loop (a task of a loop that has gone can be neither
// cancelled nor awaited).
bool of_running_loop(py::handle task);

}  // namespace corvath::bridge
