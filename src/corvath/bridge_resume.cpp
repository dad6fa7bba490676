// The resume road of a bridge: it makes no coroutine, the loop runs it as a callback.

#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "corvath/bridge_line.h"
#include "corvath/bridge_parts.h"
#include "corvath/bridge_roads.h"
#include "corvath/bridge_watchdog.h"
#include "corvath/finalizing.h"
#include "corvath/interpreter_exit.h"
#include "corvath/traceback.h"

namespace corvath::bridge {

namespace {

// The resume of the group: runs on the loop in one go, at its turn.
void resume_group(py::handle self, const RoadTurn& turn) {
  if (abandoned(self, turn)) return;
  py::object lease = get(self, n().audio_lease);
  if (!truthy(lease)) {
    log(n().warning, "AudioHub lease missing; group AirPlay resume not pushed");
    return;
  }
  if (truthy(hub(self))) get(hub(self), n().resume_source)(lease);
  set(self, n().airplay_active, py::bool_(true));
  start_poll(self);
  py::object lease_id = lease_session_id(self);
  std::string speakers = speaker_url(self, lease_id, true);
  std::string page = page_url(self, lease_id, true);
  make_call(self, Call::kPush,
            get(controller(self), n().play_url)(speakers, get(self, n().session_audio_id)),
            "resume push");
  try {
    broadcast(self, play_message(page, lease_id, metadata_copy(self)), "play_url broadcast");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
}

// A resume handed off to the loop with its place in the line; the place is given up when the
// hand-off is dropped unrun. The bridge is held weakly: the hand-off sits in callbacks that the
// garbage collector cannot look into.
class ResumeHandOff {
 public:
  ResumeHandOff(py::handle self, RoadTurn turn) : self_(self), turn_(std::move(turn)) {}
  ~ResumeHandOff() {
    // The line went with the bridge, or no road runs any more.
    if (interpreter_finalizing() || bridge().is_none()) turn_.forget();
  }
  py::object bridge() const { return self_(); }
  RoadTurn& turn() { return turn_; }

 private:
  py::weakref self_;
  RoadTurn turn_;
};

// Ends a road's turn when it goes out of scope.
class EndTurn {
 public:
  explicit EndTurn(RoadTurn& turn) : turn_(turn) {}
  EndTurn(const EndTurn&) = delete;
  EndTurn& operator=(const EndTurn&) = delete;
  ~EndTurn() { turn_.end(); }

 private:
  RoadTurn& turn_;
};

void run_resume(const std::shared_ptr<ResumeHandOff>& resume) {
  py::object self = resume->bridge();
  if (self.is_none()) return;
  EndTurn end_turn_after(resume->turn());
  try {
    resume_group(self, resume->turn());
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    py::object failure =
        exception_of(e, "Corvath._on_play_resume.<locals>.resume", std::source_location::current());
    get(global("log"), n().error)("Group AirPlay %s failed: %r", "resume", failure,
                                  py::arg("exc_info") = failure);
  }
}

void arrive_resume(const std::shared_ptr<ResumeHandOff>& resume) {
  py::object self = resume->bridge();
  if (self.is_none()) return;
  py::object waiting = wait_turn(self, resume->turn(), "Corvath._on_play_resume()");
  if (!waiting) {
    run_resume(resume);
    return;
  }
  get(waiting, n().add_done_callback)(py::cpp_function([resume](py::handle) {
    ModuleCall entered;
    run_resume(resume);
  }));
}

}  // namespace

void hand_off_resume(py::handle self) {
  auto resume = std::make_shared<ResumeHandOff>(self, hand_off(self, Road::kResume));
  py::object failure;
  try {
    get(get(self, n().loop), n().call_soon_threadsafe)(py::cpp_function([resume] {
      ModuleCall entered;
      arrive_resume(resume);
    }));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = e.value();
  }
  if (failure) dropped("resume", failure);
}

}  // namespace corvath::bridge
