#include "corvath/interpreter_exit.h"

#include <atomic>
#include <thread>

#include "corvath/finalizing.h"
#include "corvath/host.h"

namespace corvath {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPoll{1};

// Threads inside the module (outermost calls only), and this thread's depth of calls.
std::atomic<int> threads_inside{0};
thread_local int call_depth = 0;

// Set by the atexit handler: from when the module keeps threads out, and which thread exits.
std::atomic<bool> closing{false};
std::atomic<Clock::rep> closing_since{0};
std::atomic<unsigned long> exiting_thread{0};

bool waited_longer_than(std::chrono::milliseconds bound) {
  return Clock::now() - Clock::time_point(Clock::duration(closing_since.load())) > bound;
}

// A thread that calls into the module while the interpreter exits: without the GIL, it waits
// for the interpreter to finalize and then for the process to end. Called with the GIL held;
// returns with it only when the interpreter did not finalize in time.
void wait_out_the_exit() {
  PyThreadState* saved = PyEval_SaveThread();
  while (!interpreter_finalizing() && !waited_longer_than(kExitPatience)) {
    std::this_thread::sleep_for(kPoll);
  }
  if (interpreter_finalizing()) wait_for_process_end();
  closing = false;  // the interpreter goes on: so does the module
  PyEval_RestoreThread(saved);
}

// The atexit handler: lets the threads inside the module leave it, and keeps the others out.
void on_interpreter_exit() {
  exiting_thread = PyThread_get_thread_ident();
  closing_since = Clock::now().time_since_epoch().count();
  closing = true;
  Py_BEGIN_ALLOW_THREADS;
  while (threads_inside.load() > 0 && !waited_longer_than(kExitDrain)) {
    std::this_thread::sleep_for(kPoll);
  }
  Py_END_ALLOW_THREADS;
}

}  // namespace

ModuleCall::ModuleCall() {
  if (call_depth++ > 0) return;
  if (closing.load() && PyThread_get_thread_ident() != exiting_thread.load()) wait_out_the_exit();
  threads_inside.fetch_add(1);
}

ModuleCall::~ModuleCall() {
  if (--call_depth == 0) threads_inside.fetch_sub(1);
}

void register_exit_handler() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
}

}  // namespace corvath
