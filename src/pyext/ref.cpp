// The rare paths of letting go of a reference: the last reference, which
// may run any finaliser, and the references that wait while a C++ exception
// unwinds the thread.
#include "ref.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace pyext {
namespace {

// References let go of while a C++ exception unwinds some thread, in order;
// the GIL serialises every use (a thread being ended defers nothing). A
// finaliser run by letting one of them go may defer more meanwhile.
constexpr std::size_t kInlineRoom = 16;
PyObject* g_inline_room[kInlineRoom];
PyObject** g_deferred = g_inline_room;
std::size_t g_room = kInlineRoom;
std::size_t g_next = 0;
std::size_t g_size = 0;

// Keeps `p` for let_go_deferred; false when there is no room for it.
bool defer(PyObject* p) {
  if (g_size == g_room) {
    const std::size_t room = g_room * 2;
    auto* grown = static_cast<PyObject**>(std::malloc(room * sizeof(PyObject*)));
    if (grown == nullptr) return false;
    std::memcpy(grown, g_deferred, g_size * sizeof(PyObject*));
    if (g_deferred != g_inline_room) std::free(g_deferred);
    g_deferred = grown;
    g_room = room;
  }
  g_deferred[g_size++] = p;
  return true;
}

// Whether freeing the object runs nothing but the runtime's own freeing (no
// finaliser, nothing that could give the GIL up), whatever it is.
bool frees_quietly(PyObject* p) {
  const PyTypeObject* type = Py_TYPE(p);
  return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type ||
         type == &PyBytes_Type;
}

}  // namespace

namespace detail {

// While a C++ exception unwinds this thread, deallocating could run a
// finaliser, and the runtime could end the thread from inside it: a forced
// unwind that starts in a destructor during another unwind ends the process
// (std::terminate). The object then waits for the exception's handler. With
// no room to keep it (the memory is exhausted), it is let go at once.
void let_go_last(PyObject* p) {
  if (!frees_quietly(p) && std::uncaught_exceptions() > 0 && defer(p)) return;
  Py_DECREF(p);
}

}  // namespace detail

void let_go_deferred() {
  // Each is taken out before it is let go; should a release end the thread,
  // the rest stay for the next handler.
  while (g_next < g_size) {
    PyObject* p = g_deferred[g_next++];
    Py_DECREF(p);
  }
  g_next = g_size = 0;
  if (g_deferred != g_inline_room) {
    std::free(g_deferred);
    g_deferred = g_inline_room;
    g_room = kInlineRoom;
  }
}

bool deferred_waiting() noexcept { return g_size != 0; }

}  // namespace pyext
