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

// What a handler of no_exception_escapes caught, noted there and turned into
// the runtime's error only once the handler has been left: making the error
// may allocate, and allocating may run the cycle collector and any finaliser,
// which may call into a module again and give the GIL up, where the runtime
// may end this thread at interpreter exit. A forced unwind that starts while
// a handler is active ends the process (std::terminate), so nothing in a
// handler calls the runtime: the notes allocate nothing and cannot throw.
//
// The note is one for the module, not a part of every entry point's frame:
// the success path, which every call takes, then neither fills nor carries
// it. The GIL serialises its use, as it does the deferred references'
// (ref.cpp): a handler runs with the GIL held (a region without it takes it
// back before the exception leaves, gil.hpp), and raise_caught() reads the
// note in full before anything could give the GIL up or run another entry.
namespace caught {
void bad_alloc() noexcept;
void exception(const char* what) noexcept;
void unknown() noexcept;
}  // namespace caught

// Sets the runtime's error for the last note: MemoryError for a container
// that could not grow, SystemError for anything else.
void raise_caught();

// Runs `body`, the work of an entry point that follows the runtime's
// convention (null or -1 with an error set), and turns a C++ exception that
// leaves it into the runtime's error: std::bad_alloc (a container that could
// not grow) into MemoryError, anything else into SystemError. The handlers
// only note what they caught (caught::); the error is made, and the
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
    caught::bad_alloc();
  } catch (const std::exception& exc) {
    caught::exception(exc.what());
  } catch (...) {
    caught::unknown();
  }
  raise_caught();
  let_go_deferred();
  return failed;
}

// The runtime's convention on the way out of an entry point: a result comes
// with no error pending. One left set beside it (a step whose failure was
// let pass, its error kept) would outlive the call: the runtime checks the
// result after some calls only (not after f(*args) of a C function), and a
// later, unrelated call then fails with that error, or takes it for its own
// failure. So each entry point checks, as the runtime's own check does: the
// result is dropped and the call fails with SystemError, the error left its
// cause. `callee`: the operation, or the module of a module function.
inline bool error_left_with(PyObject* result) { return result != nullptr && PyErr_Occurred(); }
PyObject* fail_for_error_left(PyObject* result, PyObject* callee);

// A module function as METH_FASTCALL passes its arguments.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// `F` as the runtime calls it: a C++ exception that leaves it becomes the
// runtime's error (one of a container that could not grow, MemoryError), and
// so does an error it leaves beside its result (above).
template <FastFunction F>
PyObject* fast_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* result =
      no_exception_escapes<PyObject*>(nullptr, [&] { return F(module, args, nargs); });
  return error_left_with(result) ? fail_for_error_left(result, module) : result;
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
