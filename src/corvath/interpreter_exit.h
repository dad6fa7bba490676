#pragma once
// The module's part in the end of the interpreter.
//
// An exiting interpreter ends every thread that still runs (the AirPlay server's daemon threads,
// a daemon thread running the host's event loop) the moment that thread next waits for the GIL,
// by unwinding its stack. A thread unwound inside the module would run the module's cleanups
// without the GIL (corvath/finalizing.h makes them leave every object alone, but the sanitizers
// still take such an unwinding for a fault). So the module keeps threads out of itself at the
// end. Its atexit handler, which runs before the interpreter finalizes, lets the threads inside
// the module finish the call they are in (for at most kExitDrain). From then on a thread other
// than the exiting one that calls into the module waits, without the GIL, for the interpreter to
// finalize, and then for the process to end. Should the interpreter not finalize within
// kExitPatience (an atexit handler run later still needs the module on another thread), the
// module works as before.

#include <pybind11/pybind11.h>

#include <chrono>
#include <utility>

namespace corvath {

inline constexpr std::chrono::milliseconds kExitDrain{1000};
inline constexpr std::chrono::milliseconds kExitPatience{1000};

// One call from Python into the module, on the calling thread, for the object's lifetime; the
// calls that it makes back into the module are part of it. Made with the GIL held, before the
// call touches anything; it may hold the thread back as described above.
class ModuleCall {
 public:
  ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
  ~ModuleCall();
};

// `body` as Python calls it: a ModuleCall for its duration.
template <class Result, class... Args>
auto module_call(Result (*body)(Args...)) {
  return [body](Args... args) -> Result {
    ModuleCall entered;
    return body(std::forward<Args>(args)...);
  };
}

// Registers the module's atexit handler; called once by the module's initialisation.
void register_exit_handler();

}  // namespace corvath
