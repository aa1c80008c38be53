// The steps of a rule's `apply`, each taken without the generic protocol when
// the objects involved are of kinds whose own protocol is known to run no
// caller code, and through the generic protocol otherwise.
//
// A `Stretch` counts the steps that may have run caller code (a generic
// step, the allocation of a collected object, the drop of a last reference).
// A value read by a quiet step stays what a fresh read would give while the
// count stands still, so `Held` keeps it until then instead of reading it
// again. Every quiet step gives exactly what its generic step gives; when its
// conditions do not hold it takes the generic step and counts it.
#pragma once

#include <Python.h>

#include "layout.hpp"
#include "rules.hpp"

namespace chronex {

class Stretch {
 public:
  // A step that may have run caller code, about to run or just run.
  void touched() { ++count_; }
  unsigned long mark() const { return count_; }

 private:
  unsigned long count_ = 0;
};

// Whether freeing the object can run no caller code.
inline bool freed_quietly(PyObject* obj) {
  return obj == Py_None || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
         PyUnicode_CheckExact(obj) || PyBool_Check(obj);
}

// An owning handle to a value read from a caller's object. Dropping the last
// reference frees the value, which may run a finaliser: that counts as a
// step that may have run caller code.
class Kept {
 public:
  Kept(Stretch& stretch, Ref value) : stretch_(&stretch), value_(std::move(value)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { drop(); }

  PyObject* get() const { return value_.get(); }
  explicit operator bool() const { return static_cast<bool>(value_); }
  void drop() {
    if (value_ && Py_REFCNT(value_.get()) == 1 && !freed_quietly(value_.get())) {
      stretch_->touched();
    }
    value_.reset();
  }

 private:
  Stretch* stretch_;
  Ref value_;
};

// Whether `obj.<name>` is read from the instance's own attributes by the
// generic protocol among exact-text names only, so that reading (and, with
// the generic setter, storing) it runs no caller code.
bool quiet_attribute(PyObject* obj, PyObject* name);

// `obj.<name>`
Ref read(Stretch& stretch, PyObject* obj, PyObject* name);

// One attribute of one object at a time, read again only when the object
// changes or caller code may have run since the last read.
class Held {
 public:
  explicit Held(PyObject* name);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() = default;

  // `obj.<name>`, borrowed from this holder until its next `get`; null with
  // an error set on failure. `obj` must stay alive while it is held.
  PyObject* get(Stretch& stretch, PyObject* obj) {
    if (quiet_ && value_ && owner_ == obj && mark_ == stretch.mark()) return value_.get();
    return refresh(stretch, obj);
  }

 private:
  PyObject* refresh(Stretch& stretch, PyObject* obj);

  PyObject* name_;
  PyObject* owner_ = nullptr;  // compared, never used
  InlineSlot* slot_;           // null when the name has none
  Ref value_;
  unsigned long mark_ = 0;
  bool quiet_ = false;
};

// `bool(value)`: 1, 0, or -1 with an error set.
int truth(Stretch& stretch, PyObject* value);

// `bool(a <op> b)` as the operator gives it.
int compare(Stretch& stretch, PyObject* a, PyObject* b, int op);

// `item in container` by the runtime's membership test.
int contains(Stretch& stretch, PyObject* container, PyObject* item);

// `item in items` for a list of this module's own making, whose items are
// the caller's.
int holds(Stretch& stretch, PyObject* items, PyObject* item);

// `len(obj)`; -1 with an error set on failure.
Py_ssize_t length(Stretch& stretch, PyObject* obj);

// `obj[index]`, index >= 0.
Ref item_at(Stretch& stretch, PyObject* obj, Py_ssize_t index);

// `tok.score += rule.<increment>`: the score is read first, then the
// increment. False with an error set on failure.
bool add_score(Stretch& stretch, PyObject* tok, PyObject* rule, Held& increment);

// `tok.is_decorator()` tested for truth.
int is_decorator(Stretch& stretch, PyObject* tok);

// `CXtoken.<name>`, `CXtoken` looked up in the module namespace as at every
// use; held like `Held`.
class HeldTokenConstant {
 public:
  explicit HeldTokenConstant(PyObject* name) : name_(name) {}
  PyObject* get(Stretch& stretch, PyObject* globals);

 private:
  PyObject* name_;
  Ref value_;
  unsigned long mark_ = 0;
  bool quiet_ = false;
};

// Calls `visit(item)` for each item of `iterable`; stops at the first
// failure. An exact list or tuple is walked by position, its length read at
// every step as its iterator does. False with an error set on failure.
template <class Visit>
bool for_each(Stretch& stretch, PyObject* iterable, Visit&& visit) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    const Kept hold(stretch, Ref::borrow(iterable));
    PyObject* const* items = PySequence_Fast_ITEMS(iterable);
    for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) {
      // A list's item array moves when the list grows or shrinks.
      if (PyList_CheckExact(iterable)) items = PySequence_Fast_ITEMS(iterable);
      Kept item(stretch, Ref::borrow(items[i]));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  stretch.touched();
  const Kept iter(stretch, Ref::steal(PyObject_GetIter(iterable)));
  if (!iter) return false;
  while (true) {
    stretch.touched();
    Kept item(stretch, Ref::steal(PyIter_Next(iter.get())));
    if (!item) break;
    if (!visit(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// What one application reads again and again, held while no caller code
// runs; each rule uses the attributes it names.
struct Reads {
  Stretch stretch;
  Held allowed{g_names.allowed};
  Held numranges{g_names.numranges};
  Held directives{g_names.directives};
  Held likelyrange{g_names.likelyrange};
  Held sequence{g_names.sequence};
  Held maxdistance{g_names.maxdistance};
  Held minmatchscore{g_names.minmatchscore};
  Held posscore{g_names.posscore};
  Held negscore{g_names.negscore};
  Held text{g_names.text};
  HeldTokenConstant kind_number{g_names.kind_number};
};

}  // namespace chronex
