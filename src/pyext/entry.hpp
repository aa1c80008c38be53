// Entry points that the runtime calls into: no C++ exception may cross back
// into it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>

#include "ref.hpp"
#include "unwind_probe.hpp"

namespace pyext {

// Runs `body`, the work of an entry point that follows the runtime's
// convention (null or -1 with an error set), and turns a C++ exception that
// leaves it into the runtime's error: std::bad_alloc (a container that could
// not grow) into MemoryError, anything else into SystemError. The entry point
// then returns `failed`. The last references that waited out the exception's
// unwind (let_go) are let go once it is caught.
//
// The one unwind that passes is the runtime ending this thread at interpreter
// exit (a forced unwind, which must go on to the thread's start). It can
// start wherever a call into the runtime may take the GIL, a reference let go
// included (a finaliser runs), and it passes every frame between there and
// here: so this is not noexcept, and neither is any frame that makes such a
// call or lets a reference go: handles, containers of handles (handles.hpp),
// guards, and whatever holds them. What is still noexcept lets nothing go and
// calls nothing that could take the GIL (a handle's moves, thread_cut_off,
// the recursion guard's and the collector pause's destructors). During that
// unwind the destructors on the way touch no reference count (let_go) and
// call nothing that could start another unwind. That unwind is foreign to C++, so its handler's
// reference binds to null (the documented way to catch it): the null check is left out here.
template <class Result, class Body>
__attribute__((no_sanitize("null"))) Result no_exception_escapes(Result failed, Body&& body) {
  try {
    PYEXT_PROBE_ENTRY;
    Result result = body();
    // Left waiting by an exception that was not caught here (one of an
    // embedding program's, around this call), or by a thread ended while it
    // let them go.
    if (deferred_waiting()) let_go_deferred();
    return result;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& exc) {
    PyErr_SetString(PyExc_SystemError, exc.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected native exception");
  }
  let_go_deferred();
  return failed;
}

// A module function as METH_FASTCALL passes its arguments.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// `F` as the runtime calls it: a C++ exception that leaves it becomes the
// runtime's error (one of a container that could not grow, MemoryError).
template <FastFunction F>
PyObject* fast_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return no_exception_escapes<PyObject*>(nullptr, [&] { return F(module, args, nargs); });
}

// `F` for a METH_FASTCALL entry of a PyMethodDef table.
template <FastFunction F>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<F>));
}

// The definition of a single-phase module that keeps no state of its own
// beyond its globals: its name, its documentation (or null) and its table
// of functions (or null).
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* methods = nullptr) {
  return {PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace pyext
