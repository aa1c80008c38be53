// An error taken out of the error indicator and held as a value.
#pragma once

#include <Python.h>

#include <utility>

#include "ref.hpp"

namespace pyext {

// The pending error, held by owning handles, to be raised again later or
// dropped: whichever way the frame holding it is left, the error is let go
// or restored, never stranded.
struct TakenError {
  Ref type, value, traceback;

  // Takes the pending error (all empty when there is none).
  static TakenError take() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    return {Ref::steal(t), Ref::steal(v), Ref::steal(tb)};
  }
  // The exception object `raised` (not null), to be raised again.
  static TakenError of(Ref raised) {
    Ref kind = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())));
    Ref trace = Ref::steal(PyException_GetTraceback(raised.get()));
    return {std::move(kind), std::move(raised), std::move(trace)};
  }

  // An interrupt (KeyboardInterrupt, SystemExit: no Exception) asks the
  // caller to stop, and is never dropped by a clean-up.
  bool interrupt() const {
    return type && !PyErr_GivenExceptionMatches(type.get(), PyExc_Exception);
  }
  // Makes the value an instance of the type, carrying the traceback.
  void normalize() {
    PyObject *t = type.release(), *v = value.release(), *tb = traceback.release();
    PyErr_NormalizeException(&t, &v, &tb);
    type = Ref::steal(t);
    value = Ref::steal(v);
    traceback = Ref::steal(tb);
    if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());
  }
  // The exception object, with its traceback (takes the error apart).
  Ref exception() {
    normalize();
    Ref object = std::move(value);
    type.reset();
    traceback.reset();
    return object;
  }
  // `later`, raised while this error was on its way, goes on in its place
  // with this one as its context, as the runtime chains an exception raised
  // during another's handling (an empty `later` changes nothing; into an
  // empty error it is moved as it is).
  void supersede(TakenError later) {
    if (!later.type) return;
    if (!type) {
      *this = std::move(later);
      return;
    }
    Ref earlier = exception();
    Ref now = later.exception();
    if (now && earlier && now.get() != earlier.get()) {
      PyException_SetContext(now.get(), earlier.release());
    }
    Ref kept = now ? std::move(now) : std::move(earlier);
    if (kept) *this = of(std::move(kept));
  }
  // Raises the error again (leaves this empty).
  void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

}  // namespace pyext
