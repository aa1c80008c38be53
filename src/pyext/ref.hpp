// Owning and borrowed reference handles for CPython objects.
//
// The ownership rule of this code base: a borrowed PyObject* never survives a
// call that may run the caller's code. Such calls are more than they seem:
//   - any attribute get or set, comparison, hash, iteration or arithmetic on
//     an object the caller gave or can reach;
//   - a dict lookup or store when the dict may hold keys that are not exact
//     `str` (their __eq__ and __hash__ run);
//   - any allocation of a GC-tracked object (the cycle collector may run, and
//     with it any finaliser);
//   - any call of a module global or class a caller may rebind.
// Across such calls hold a Ref. For a loop over a caller's list, take a
// snapshot of Refs first or re-check the length at every step. A fast path
// that skips caller code must give exactly what the generic path gives, and a
// cache behind it must notice every change that could alter the result, or
// not exist.
//
// Who holds a reference: a reference in a local variable, an argument or a
// container of the code's own is a Ref (or HeldRefs; a container of them is
// Handles, never a standard container) wherever it outlives the statement
// that made it, and code outside this header (and ref.cpp) never calls
// Py_DECREF or Py_XDECREF. A bare owning PyObject* stands only where a layout
// not ours, or the life of the process, dictates it: the fields of an object
// the runtime lays out (an operation's members, an instance's slots and
// attribute dictionary, the entries of a dictionary made in place, a C API
// out-parameter), and state kept for the process (module globals, interned
// names, learnt classes; a static Ref would be released after the
// interpreter has gone). Such a field is written with Py_SETREF or
// Py_XSETREF, which put the new value in place before the old one is let go
// (letting go may run caller code that reads the field), and cleared with
// Py_CLEAR in a type's clear and dealloc.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace pyext {

namespace rt {
// Whether this thread is being ended at interpreter exit (runtime.hpp).
inline bool thread_cut_off() noexcept;
}  // namespace rt

// Exit-time unwinds: the runtime ends a daemon thread at interpreter exit
// from wherever it next takes the GIL, by a forced unwind of its native
// frames; that can be inside a finaliser that letting go of a reference
// runs. So no frame that can let go of a reference is noexcept: a handle's
// destructor, a container of handles (handles.hpp), a guard. (A destructor
// without a noexcept-specifier is noexcept unless a member's is not: a
// class holding a Ref is not; one holding bare pointers says so itself.)

namespace detail {
// The last reference, let go out of line (see let_go).
void let_go_last(PyObject* p);
}  // namespace detail

#ifdef PYEXT_UNWIND_PROBE
namespace probe {
// The unwind probe (a development build only): throws after every Nth
// reference let go, to show that every frame lets an unwind through.
void released();
}  // namespace probe
#endif

// Py_DECREF, with two exceptions. A thread that the runtime is ending at
// interpreter exit writes no reference count at all and leaks what it holds:
// the finalising thread owns the counts now. That is asked first, before the
// count is read: a count read first may change before it is written. And an
// object's last reference, let go while a C++ exception unwinds this thread,
// waits for the exception's handler (no_exception_escapes), since a forced
// unwind started by a finaliser during another unwind would end the process.
inline void let_go(PyObject* p) {
  if (rt::thread_cut_off()) return;
  if (Py_REFCNT(p) == 1) {
    detail::let_go_last(p);
  } else {
    Py_DECREF(p);
  }
#ifdef PYEXT_UNWIND_PROBE
  probe::released();
#endif
}

// Lets go of the references deferred by let_go during a C++ exception's
// unwind; called once its handler has caught it.
void let_go_deferred();
// Whether some reference waits for let_go_deferred.
bool deferred_waiting() noexcept;

// An owned (strong) reference. Releases it when it goes out of scope (see
// let_go for a thread being ended at interpreter exit).
class Ref {
 public:
  // A pointer, and nothing else: it may move in memory as its bytes do.
  using relocatable = void;

  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  [[gnu::always_inline]] ~Ref() noexcept(false) {
    if (p_ != nullptr) let_go(p_);
  }

  // The old value goes with `other`, which may run a finaliser.
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }

  // Takes over a new reference (the result of most C API calls); may be null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object; may be null.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (e.g. as a C API return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Dropping the reference may run a finaliser, and with it any unwind.
  void reset() { (void)steal(std::exchange(p_, nullptr)); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

namespace detail {

// Lets go of `items[0..n)` in order. Should one release end the thread, the
// rest are let go as the unwind passes through (which leaves them to a thread
// being ended).
inline void let_go_all(PyObject* const* items, std::size_t n) {
  struct Rest {
    PyObject* const* items;
    std::size_t next;
    std::size_t n;
    ~Rest() noexcept(false) {
      while (next < n) let_go(items[next++]);
    }
  } rest{items, 0, n};
  while (rest.next < n) let_go(items[rest.next++]);
}

}  // namespace detail

// Strong references to up to N objects, released together; for values taken
// out of a caller's container and used after caller code may have run.
template <std::size_t N>
class HeldRefs {
 public:
  HeldRefs() noexcept = default;
  HeldRefs(const HeldRefs&) = delete;
  HeldRefs& operator=(const HeldRefs&) = delete;
  ~HeldRefs() noexcept(false) { detail::let_go_all(items_, size_); }
  // Takes a new reference to `p` (not null) and returns it.
  PyObject* hold(PyObject* p) noexcept {
    items_[size_++] = Py_NewRef(p);
    return p;
  }

 private:
  PyObject* items_[N];
  std::size_t size_ = 0;
};

// Saves the pending exception on construction and restores it on destruction,
// so that work done in between (building a traceback entry) cannot clobber it.
class PendingError {
 public:
  PendingError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
  // An error the work in between left is let go after the saved one is back.
  ~PendingError() noexcept(false) {
    if (rt::thread_cut_off()) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    const Ref left[] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
    PyErr_Restore(type_, value_, tb_);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// An object made ahead only to save work later (a cache), null when it
// cannot be made. Its failure fails nothing, so it leaves the error state as
// it was: an error left set would outlive a call that then succeeds (the
// runtime does not check every call's result, so a later, unrelated call
// would fail with it, or take it for its own failure).
template <class Make>
Ref made_if_possible(Make&& make) {
  PendingError kept;
  return Ref::steal(make());
}

}  // namespace pyext

#include "runtime.hpp"  // defines rt::thread_cut_off
