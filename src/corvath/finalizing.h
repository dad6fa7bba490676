#pragma once
// Python's C API as every file of this module sees it: the build includes this header before
// anything else (pybind11 included), so that its reference releases are the ones below.
//
// Once the interpreter is finalizing, the module releases no reference and touches no object: a
// Py_DECREF or Py_XDECREF, and with them the destructor of every pybind11 object, leaves the
// object as it is. A host thread that the finalizing interpreter ends while it is inside a call
// from this module (a daemon thread of the AirPlay server in a callback) is unwound through the
// module's frames without the GIL, when the objects they hold may have been freed already; a
// release there would write into memory that the interpreter no longer owns. What is leaked
// then is left to the end of the process. Destructors of the module that do more than release
// (call into Python, restore an error) test `interpreter_finalizing` themselves. The module
// keeps threads out of itself at the end (corvath/interpreter_exit.h): this is for a thread that
// stays inside longer than it waits.

#ifdef PYBIND11_VERSION_MAJOR
#error "corvath/finalizing.h must come before pybind11: the build includes it first"
#endif

#include <Python.h>

namespace corvath {

// True from the moment the interpreter has begun its finalization.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace detail {

// Python's own release, expanded before it is replaced below.
inline void release_now(PyObject* object) noexcept { Py_DECREF(object); }

inline void release(PyObject* object) noexcept {
  if (!interpreter_finalizing()) release_now(object);
}

inline void release_unless_null(PyObject* object) noexcept {
  if (object != nullptr) release(object);
}

}  // namespace detail
}  // namespace corvath

#undef Py_DECREF
#define Py_DECREF(op) ::corvath::detail::release(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::corvath::detail::release_unless_null(_PyObject_CAST(op))
