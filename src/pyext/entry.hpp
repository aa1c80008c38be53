// Entry points that the runtime calls into: no C++ exception may cross back
// into it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <new>

#include "ref.hpp"
#include "unwind_probe.hpp"

namespace pyext {

// What a handler of no_exception_escapes caught, noted there and turned into
// the runtime's error only once the handler has been left: making the error
// may allocate, and allocating may run the cycle collector and any finaliser,
// which may call into a module again and give the GIL up, where the runtime
// may end this thread at interpreter exit. A forced unwind that starts while
// a handler is active ends the process (std::terminate), so nothing in a
// handler calls the runtime.
class CaughtException {
 public:
  void bad_alloc() noexcept { kind_ = Kind::bad_alloc; }
  void exception(const char* what) noexcept;
  void unknown() noexcept { kind_ = Kind::unknown; }
  // Sets the runtime's error for what was caught: MemoryError for a
  // container that could not grow, SystemError for anything else.
  void raise() const;

 private:
  enum class Kind { bad_alloc, exception, unknown };
  Kind kind_ = Kind::unknown;
  char what_[256] = {};
};

inline void CaughtException::exception(const char* what) noexcept {
  kind_ = Kind::exception;
  std::size_t n = 0;
  for (; what != nullptr && what[n] != '\0' && n + 1 < sizeof what_; ++n) what_[n] = what[n];
  what_[n] = '\0';
}

inline void CaughtException::raise() const {
  switch (kind_) {
    case Kind::bad_alloc:
      PyErr_NoMemory();
      break;
    case Kind::exception:
      PyErr_SetString(PyExc_SystemError, what_);
      break;
    case Kind::unknown:
      PyErr_SetString(PyExc_SystemError, "unexpected native exception");
      break;
  }
}

// Runs `body`, the work of an entry point that follows the runtime's
// convention (null or -1 with an error set), and turns a C++ exception that
// leaves it into the runtime's error: std::bad_alloc (a container that could
// not grow) into MemoryError, anything else into SystemError. The handlers
// only note what they caught (CaughtException); the error is made, and the
// last references that waited out the exception's unwind (let_go) are let
// go, once the handler has been left. The entry point then returns `failed`.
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
  CaughtException caught;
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
    caught.bad_alloc();
  } catch (const std::exception& exc) {
    caught.exception(exc.what());
  } catch (...) {
    caught.unknown();
  }
  caught.raise();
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
