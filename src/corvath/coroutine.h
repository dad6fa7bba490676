#pragma once
// Python coroutines whose bodies are C++20 coroutines.
//
// A `CoTask` body runs only inside the `send`/`throw` calls of the Python object that wraps it
// (`make_coroutine`), always with the GIL held. `co_await py_await(obj)` drives obj's
// `__await__()` iterator: what it yields goes straight up to the caller of `send` (asyncio's
// Task), `send`/`throw` are forwarded into it, and its return value or exception resumes the
// body. A Python exception reaches the body as `pybind11::error_already_set`.
//
// The wrapper takes part in garbage collection: it owns the references that the body was given
// (as borrowed handles), the iterator being awaited and the objects parked across the await, and
// reports them to the collector. The body's own locals are out of the collector's sight, so a
// body keeps no Python reference of its own across a suspension: it parks what it needs after
// the await, or reads it afresh. Its Python locals are `BodyRef`s, which every await checks; a
// py::object of a body lives within a block or statement without an await, and the operand of
// an await is made by one call (`py_await(make_it())`), so that no temporary of the awaiting
// statement outlives the suspension either.

#include <pybind11/pybind11.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <span>

namespace corvath {

namespace py = pybind11;

struct CoroState;

class CoTask {
 public:
  struct promise_type {
    CoroState* state = nullptr;
    CoTask get_return_object() {
      return CoTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value);
    void unhandled_exception();
  };
  using Handle = std::coroutine_handle<promise_type>;

  explicit CoTask(Handle h) : handle_(h) {}
  CoTask(CoTask&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
  CoTask(const CoTask&) = delete;
  CoTask& operator=(const CoTask&) = delete;
  CoTask& operator=(CoTask&&) = delete;
  ~CoTask() {
    if (handle_) handle_.destroy();
  }
  Handle release() {
    Handle h = handle_;
    handle_ = {};
    return h;
  }

 private:
  Handle handle_;
};

// A Python reference that a CoTask body holds from one statement to a later one. Its release is
// explicit: before the body awaits, it hands the reference to the await (`take`), parks it
// across the await (`py_await(awaitable, ref)`) or drops it. The coroutine counts the
// references that its body holds this way, and every await checks that there are none left: a
// debug build stops the process at an await that would keep one, naming that await. Made
// outside a body, it is a plain reference that nothing counts.
class BodyRef {
 public:
  BodyRef() noexcept;
  BodyRef(py::object value) noexcept;  // NOLINT(google-explicit-constructor): `BodyRef x = f();`
  BodyRef(const BodyRef&) = delete;
  BodyRef& operator=(const BodyRef&) = delete;
  ~BodyRef() { drop(); }
  BodyRef& operator=(py::object value) noexcept;

  py::handle get() const noexcept { return value_; }
  operator py::handle() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)
  explicit operator bool() const noexcept { return static_cast<bool>(value_); }
  // Hands the reference on; the holder is empty afterwards.
  py::object take() noexcept;
  // Releases the reference (under corvath/finalizing.h's rules); the holder is empty afterwards.
  void drop() noexcept;

 private:
  py::object value_;
  int* held_;  // the count of the body that made this holder, or null
};

// The holders whose references an await parks: `py_await(awaitable, {a, b})`.
class Parked {
 public:
  Parked() = default;
  Parked(BodyRef& a) : refs_{&a}, count_(1) {}  // NOLINT(google-explicit-constructor)
  Parked(BodyRef& a, BodyRef& b) : refs_{&a, &b}, count_(2) {}
  Parked(BodyRef& a, BodyRef& b, BodyRef& c) : refs_{&a, &b, &c}, count_(3) {}
  std::span<BodyRef* const> refs() const { return {refs_.data(), count_}; }

 private:
  std::array<BodyRef*, 3> refs_{};
  std::size_t count_ = 0;
};

// Awaiter of one Python awaitable inside a CoTask body. `where` is the await's place in the
// source: a failure of the body after it names it in its traceback. `parked` are holders of the
// body whose references it needs after the await: they are kept by the coroutine object, where
// the garbage collector sees them, while the body is suspended, and handed back on resumption.
// A null awaitable is nothing to wait for (a helper found the wait needless): the body goes on
// at once, as if the await were not there, but the await's check is made all the same.
class PyAwait {
 public:
  PyAwait(py::object awaitable, Parked parked, std::source_location where)
      : awaitable_(std::move(awaitable)), parked_(parked), where_(where) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(CoTask::Handle h);
  py::object await_resume();

 private:
  py::object awaitable_;
  Parked parked_;
  std::source_location where_;
  CoroState* state_ = nullptr;
};

inline PyAwait py_await(py::object awaitable,
                        std::source_location where = std::source_location::current()) {
  return PyAwait(std::move(awaitable), {}, where);
}

inline PyAwait py_await(py::object awaitable, Parked parked,
                        std::source_location where = std::source_location::current()) {
  return PyAwait(std::move(awaitable), parked, where);
}

// Wraps `task` in a new Python coroutine object named `qualname`. `keep` are the objects whose
// handles the body was given; the coroutine owns them until it ends. A failure that ends the
// body gets an entry for `qualname` in its traceback, at the last await the body passed (at
// `where` before the first one).
py::object make_coroutine(const char* qualname, std::initializer_list<py::handle> keep, CoTask task,
                          std::source_location where = std::source_location::current());

// Registers the coroutine type; called once by the module's initialisation.
void register_coroutine_type(py::module_& m);

}  // namespace corvath
