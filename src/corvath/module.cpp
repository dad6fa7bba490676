// sonvale.corvath: makes a group of Xiaomi speakers one AirPlay receiver of the host application.
//
// The initialisation is written by hand rather than with PYBIND11_MODULE: an exception raised
// while the host's modules are imported must reach the importer unchanged, where
// PYBIND11_MODULE would turn it into ImportError("initialization failed").
//
// The module lives in the main interpreter only. Its globals, its classes and the state of
// pybind11 are made once, for that interpreter; a subinterpreter would be handed the main
// interpreter's objects (its asyncio, its AirPlayServer) and deadlock on its GIL. So the
// initialisation runs on every import, in whichever interpreter imports (the module's
// definition asks for no copy of its dict to be kept), and refuses a subinterpreter with
// ImportError before it touches anything; in the main interpreter an import after the first
// gets the same module.

#include <pybind11/pybind11.h>

#include "corvath/bridge.h"
#include "corvath/coroutine.h"
#include "corvath/group_controller.h"
#include "corvath/host.h"
#include "corvath/interpreter_exit.h"
#include "corvath/names.h"

namespace py = pybind11;

namespace {

void init_module(py::module_& m) {
  for (const char* name : {"asyncio", "logging", "time"}) m.attr(name) = py::module_::import(name);
  m.attr("Zeroconf") = py::module_::import("zeroconf").attr("Zeroconf");
  m.attr("AirPlayServer") = py::module_::import("sonvale.airplay.server").attr("AirPlayServer");
  py::module_ config = py::module_::import("sonvale.config");
  for (const char* name : {"Config", "TargetConfig", "airplay_db_to_xiaomi_volume"}) {
    m.attr(name) = config.attr(name);
  }
  m.attr("TargetController") = py::module_::import("sonvale.xiaomi").attr("TargetController");
  m.attr("log") = m.attr("logging").attr("getLogger")("sonvale");
  corvath::init_names();
  corvath::set_module_globals(m.attr("__dict__"));
  corvath::register_coroutine_type(m);
  corvath::register_group_controller(m);
  corvath::register_bridge(m);
  corvath::register_exit_handler();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_corvath() {
  PYBIND11_CHECK_PYTHON_VERSION
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "sonvale.corvath does not support loading in subinterpreters: import it in "
                    "the main interpreter");
    return nullptr;
  }
  static PyObject* made = nullptr;  // kept for the interpreter's lifetime
  if (made != nullptr) return Py_NewRef(made);
  PYBIND11_ENSURE_INTERNALS_READY
  // m_size 0 (not -1): every import calls this function again instead of copying a dict.
  static PyModuleDef def{
      PyModuleDef_HEAD_INIT, "corvath", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  try {
    PyObject* created = PyModule_Create(&def);
    if (created == nullptr) throw py::error_already_set();
    py::module_ m = py::reinterpret_steal<py::module_>(created);
    init_module(m);
    made = m.inc_ref().ptr();
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
