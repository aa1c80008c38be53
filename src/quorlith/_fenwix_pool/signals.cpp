// The Python handlers that a `with` block of quorlith.fenwix swaps for its
// own (_interrupts.py), swapped in and put back each in one native call: the
// interpreter runs a pending handler only between Python steps, so none can
// raise between two swaps, where a Python loop would leave some handlers
// swapped and others not.
#include <Python.h>

#include <utility>

#include "errors.hpp"
#include "pool.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;
using pyext::TakenError;

namespace {

// A put-back that signal.signal keeps refusing (each refusal is a pending
// handler's error, which the call runs first) gives up on that signal after
// this many tries.
constexpr int kTries = 100;

// The arguments both calls take: _signal.signal and _signal.getsignal, the
// block's own handler, the list of the numbers swapped in order (None after
// the last), the list of the handlers they had (by number) and the flags of
// the signals noted meanwhile (a bytearray by number, or None).
struct Swap {
  PyObject* set;
  PyObject* get;
  PyObject* own;
  PyObject* numbers;
  PyObject* handlers;
  PyObject* noted;
};

bool parse(const char* usage, PyObject* const* args, Py_ssize_t nargs, Swap& swap) {
  if (nargs != 6 || !PyList_CheckExact(args[3]) || !PyList_CheckExact(args[4]) ||
      PyList_GET_SIZE(args[3]) != PyList_GET_SIZE(args[4]) ||
      (args[5] != Py_None && (!PyByteArray_CheckExact(args[5]) ||
                              PyByteArray_GET_SIZE(args[5]) != PyList_GET_SIZE(args[4])))) {
    PyErr_SetString(PyExc_TypeError, usage);
    return false;
  }
  swap = Swap{args[0], args[1], args[2], args[3], args[4], args[5]};
  return true;
}

// Whether `handler` is the own handler of another block of the same kind: an
// outer block holds that signal already.
bool same_kind(PyObject* handler, PyObject* own) {
  return PyMethod_Check(handler) && PyMethod_Check(own) &&
         PyMethod_GET_FUNCTION(handler) == PyMethod_GET_FUNCTION(own);
}

// Takes the pending error into `raised`: a later one goes on with the
// earlier as its context, as the runtime chains an exception raised while
// another is on its way.
void keep(TakenError& raised) { raised.supersede(TakenError::take()); }

// Puts back each handler swapped, in order, where the block's own is still
// set (caller code may have set another since), then trips each signal noted
// meanwhile, so that its handler runs at the interpreter's next check as it
// would have on its arrival. A handler that raises meanwhile does not keep
// the others from being put back: its error is left in `raised`.
void put_back(const Swap& swap, TakenError& raised) {
  int tries = 0;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(swap.numbers);) {
    const Ref number = Ref::borrow(PyList_GET_ITEM(swap.numbers, k));
    if (number.get() == Py_None) break;
    const long signum = PyLong_AsLong(number.get());
    if (signum < 1 || signum >= PyList_GET_SIZE(swap.handlers)) {
      keep(raised);  // never: the numbers are the hold's own
      break;
    }
    const Ref handler = Ref::borrow(PyList_GET_ITEM(swap.handlers, signum));
    const Ref current = Ref::steal(PyObject_CallOneArg(swap.get, number.get()));
    bool done = false;
    if (current) {
      PyObject* argv[] = {number.get(), handler.get()};
      done = current.get() != swap.own ||
             static_cast<bool>(Ref::steal(PyObject_Vectorcall(swap.set, argv, 2, nullptr)));
    }
    if (!done) keep(raised);
    if (done || ++tries > kTries) ++k;
  }
  if (swap.noted == Py_None) return;
  char* flags = PyByteArray_AS_STRING(swap.noted);
  for (Py_ssize_t signum = 1; signum < PyByteArray_GET_SIZE(swap.noted); ++signum) {
    if (flags[signum] != 0) {
      flags[signum] = 0;
      PyErr_SetInterruptEx(static_cast<int>(signum));
    }
  }
}

}  // namespace

PyObject* hold_handlers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Swap swap;
  if (!parse("hold_handlers(signal, getsignal, own, numbers, handlers, noted)", args, nargs,
             swap)) {
    return nullptr;
  }
  Py_ssize_t count = 0;
  for (Py_ssize_t signum = 1; signum < PyList_GET_SIZE(swap.handlers); ++signum) {
    Ref number = Ref::steal(PyLong_FromSsize_t(signum));
    const Ref handler = number ? Ref::steal(PyObject_CallOneArg(swap.get, number.get())) : Ref();
    bool failed = !handler;
    if (!failed && PyCallable_Check(handler.get()) && !same_kind(handler.get(), swap.own) &&
        count < PyList_GET_SIZE(swap.numbers)) {
      // Noted before the change, so that a put-back finds it whatever
      // happens; it puts back only what still holds the block's own.
      PyList_SetItem(swap.handlers, signum, Ref(handler).release());
      PyList_SetItem(swap.numbers, count++, Ref(number).release());
      PyObject* argv[] = {number.get(), swap.own};
      failed = !Ref::steal(PyObject_Vectorcall(swap.set, argv, 2, nullptr));
    }
    if (failed) {
      TakenError raised = TakenError::take();
      put_back(swap, raised);
      raised.restore();
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyObject* put_back_handlers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Swap swap;
  if (!parse("put_back_handlers(signal, getsignal, own, numbers, handlers, noted)", args, nargs,
             swap)) {
    return nullptr;
  }
  TakenError raised;
  put_back(swap, raised);
  if (raised.type) {
    raised.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace fenwix_pool
