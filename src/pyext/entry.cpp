// The note of what an entry wrapper's handler caught (entry.hpp).
#include "entry.hpp"

#include <cstddef>

#include "errors.hpp"

namespace pyext {
namespace {

enum class Kind { bad_alloc, exception, unknown };

// Written only by a handler that caught something, read right after it by
// raise_caught(); the GIL serialises both.
Kind g_kind;
char g_what[256];

}  // namespace

namespace caught {

void bad_alloc() noexcept { g_kind = Kind::bad_alloc; }

void exception(const char* what) noexcept {
  g_kind = Kind::exception;
  std::size_t n = 0;
  for (; what != nullptr && what[n] != '\0' && n + 1 < sizeof g_what; ++n) g_what[n] = what[n];
  g_what[n] = '\0';
}

void unknown() noexcept { g_kind = Kind::unknown; }

}  // namespace caught

void raise_caught() {
  switch (g_kind) {
    case Kind::bad_alloc:
      PyErr_NoMemory();
      return;
    case Kind::exception:
      // Makes the text, a copy of the note, before anything else can run.
      PyErr_SetString(PyExc_SystemError, g_what);
      return;
    case Kind::unknown:
      PyErr_SetString(PyExc_SystemError, "unexpected native exception");
      return;
  }
}

PyObject* fail_for_error_left(PyObject* result, PyObject* callee) {
  TakenError left = TakenError::take();
  // Let go with no error pending: letting go may run finalisers.
  Ref::steal(result).reset();
  left.normalize();
  if (PyModule_Check(callee)) {
    Ref name = Ref::steal(PyModule_GetNameObject(callee));
    if (!name) return nullptr;  // it could not be named: that error fails the call
    PyErr_Format(PyExc_SystemError, "a function of %U returned a result with an exception set",
                 name.get());
  } else {
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callee);
  }
  TakenError raised = TakenError::take();
  raised.normalize();
  if (raised.value && left.value && PyExceptionInstance_Check(raised.value.get())) {
    PyException_SetCause(raised.value.get(), Ref(left.value).release());
    PyException_SetContext(raised.value.get(), left.value.release());
  }
  raised.restore();
  return nullptr;
}

}  // namespace pyext
