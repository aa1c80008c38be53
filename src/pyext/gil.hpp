// Blocking work done with the GIL released.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>

namespace pyext {

// Runs `work` with the GIL released and takes it back however the work ends.
// `work` must not touch the runtime (no object, no reference, no error): it
// runs without a thread state. An exception it throws (std::bad_alloc) is
// only noted in the handler; the GIL is taken back outside any handler, since
// taking it may end this thread at interpreter exit (a forced unwind, which
// must not start inside a handler), and the exception is then thrown again
// with the GIL held, for the entry wrapper to turn into the runtime's error.
template <class Work>
__attribute__((no_sanitize("null"))) void without_gil(Work&& work) {
  std::exception_ptr failed;
  PyThreadState* const saved = PyEval_SaveThread();
  try {
    work();
  } catch (abi::__forced_unwind&) {
    throw;  // this thread ends, without the GIL
  } catch (...) {
    failed = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace pyext
