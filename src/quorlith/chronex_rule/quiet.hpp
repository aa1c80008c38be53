// The steps of a rule's `apply`, each taken without the generic protocol when
// the objects involved are of kinds whose own protocol is known to run no
// caller code, and through the generic protocol otherwise.
//
// A `Stretch` counts the steps that may have run caller code (a generic
// step, the allocation of a collected object, the drop of a last reference).
// A value read by a quiet step stays what a fresh read would give while the
// count stands still, so `Held` keeps it until then instead of reading it
// again. Every quiet step gives exactly what its generic step gives; when its
// conditions do not hold it takes the generic step and counts it. A quiet
// step whose operands are all remembered or read in place uses them
// borrowed: no caller code runs meanwhile, and the model's temporaries would
// let go of nothing their owners do not still hold.
#pragma once

#include <Python.h>

#include <cstring>

#include "class_version.hpp"
#include "rules.hpp"
#include "runtime.hpp"

namespace chronex {

namespace rt = pyext::rt;

class Stretch;

// Where one attribute stands among the inline values of the instances of
// the last class seen, learnt again whenever the class or its version tag
// changes.
class InlineSlot {
 public:
  // `obj.<name>` (borrowed), read without running any code: found as an
  // inline value of an instance whose class uses the generic attribute
  // protocol (get and set) and has nothing of that name. Null (no error set)
  // when it cannot be read so; the caller then takes the generic read.
  PyObject* find(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!learnt_.current(reinterpret_cast<PyObject*>(type)) && !learn(type, name)) return nullptr;
    PyObject** values = rt::layout::values_holding(obj, index_);
    return values != nullptr ? values[index_] : nullptr;
  }

  // Replaces the value that `find` has just found for the same instance and
  // name, with nothing run in between: as the generic store would, with no
  // dictionary to keep in step. The old value is let go once the new one is
  // in place, as the store lets it go; when that frees it, which may run a
  // finaliser, the step counts in `stretch`.
  void replace(Stretch& stretch, PyObject* obj, PyObject* value);

 private:
  bool learn(PyTypeObject* type, PyObject* name) {
    learnt_.forget();
    const rt::layout::KeysHead* keys = rt::layout::shared_names(type);
    PyObject* found = nullptr;
    // A lookup that could run caller code is left to the generic read.
    if (keys == nullptr || !rt::type_lookup_quiet(type, name, &found) || found != nullptr) {
      return false;
    }
    index_ = rt::layout::shared_index(keys, name);
    return index_ >= 0 && learnt_.learn(type, name);
  }

  pyext::ClassVersion learnt_;  // the class the cache was learnt for
  Py_ssize_t index_ = 0;
};

// The plain function that `obj.<name>()` calls with `obj` first, found on
// the class of an instance whose inline values hold all its attributes, none
// of them named `name`; learnt per class like `InlineSlot`, and again when
// the shared names grow.
class MethodSlot {
 public:
  // The function (borrowed), or null (no error set) when the generic call
  // must find it.
  PyObject* find(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    const rt::layout::KeysHead* keys = rt::layout::shared_names(type);
    if (keys == nullptr || !learnt_.current(reinterpret_cast<PyObject*>(type)) ||
        keys->nentries != names_) {
      if (!learn(type, name)) return nullptr;
    }
    return rt::layout::values_holding(obj, 0) != nullptr ? function_ : nullptr;
  }

 private:
  bool learn(PyTypeObject* type, PyObject* name) {
    learnt_.forget();
    const rt::layout::KeysHead* keys = rt::layout::shared_names(type);
    PyObject* found = nullptr;
    if (keys == nullptr || rt::layout::shared_index(keys, name) >= 0 ||
        !rt::type_lookup_quiet(type, name, &found) || found == nullptr ||
        !Py_IS_TYPE(found, &PyFunction_Type)) {
      return false;
    }
    names_ = keys->nentries;
    function_ = found;
    return learnt_.learn(type, name);
  }

  pyext::ClassVersion learnt_;  // the class the cache was learnt for
  Py_ssize_t names_ = 0;
  PyObject* function_ = nullptr;  // held by the class while its tag stands
};

// The plain function that `cls.<name>()` calls with `cls` first, for a class
// whose own `name` is a class method wrapping one; learnt per class like
// `InlineSlot`.
class ClassMethodSlot {
 public:
  // The function (borrowed), or null (no error set) when the generic call
  // must find it.
  PyObject* find(PyObject* cls, PyObject* name) {
    if (!learnt_.current(cls) && !learn(cls, name)) return nullptr;
    // What the method wraps is read each time: its __init__ may replace it.
    return rt::class_method_function(method_);
  }

 private:
  bool learn(PyObject* cls, PyObject* name) {
    learnt_.forget();
    method_ = rt::class_method_of(cls, name);
    if (method_ == nullptr) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return learnt_.learn(type, name);
  }

  pyext::ClassVersion learnt_;  // the class the cache was learnt for
  PyObject* method_ = nullptr;  // held by the class while its tag stands
};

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

// An owning handle to a value read from a caller's object, held as long as
// the model's variable or temporary for it. Dropping the last reference
// frees the value, which may run a finaliser: that counts as a step that may
// have run caller code.
class Kept {
 public:
  explicit Kept(Stretch& stretch) : stretch_(&stretch) {}
  Kept(Stretch& stretch, Ref value) : stretch_(&stretch), value_(std::move(value)) {}
  Kept(Kept&& other) noexcept : stretch_(other.stretch_), value_(std::move(other.value_)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  // On a thread being ended at interpreter exit, drop() only reads the value
  // before its handle lets it go.
  ~Kept() noexcept(false) { drop(); }

  PyObject* get() const { return value_.get(); }
  explicit operator bool() const { return static_cast<bool>(value_); }
  void drop() {
    if (!value_) return;
    if (Py_REFCNT(value_.get()) == 1 && !freed_quietly(value_.get())) stretch_->touched();
    value_.reset();
  }
  // Binds `value`, then lets the old value go, as an assignment to a Python
  // variable does.
  void assign(Ref value) {
    Ref old = std::exchange(value_, std::move(value));
    let_go(*stretch_, std::move(old));
  }

  static void let_go(Stretch& stretch, Ref value) {
    if (value && Py_REFCNT(value.get()) == 1 && !freed_quietly(value.get())) stretch.touched();
  }

 private:
  Stretch* stretch_;
  Ref value_;
};

inline void InlineSlot::replace(Stretch& stretch, PyObject* obj, PyObject* value) {
  PyObject** values = rt::layout::values_holding(obj, index_);
  Ref old = Ref::steal(values[index_]);
  values[index_] = Py_NewRef(value);
  Kept::let_go(stretch, std::move(old));
}

namespace detail {

inline bool is_number(PyObject* obj) { return PyLong_CheckExact(obj) || PyFloat_CheckExact(obj); }

// Whether `value` (may be null) is an exact list or tuple, whose items are
// read in place.
inline bool is_sequence(PyObject* value) {
  return value != nullptr && (PyList_CheckExact(value) || PyTuple_CheckExact(value));
}

// `value[index]` (borrowed; index >= 0) of an exact list or tuple, read in
// place; null for anything else, or an index past the end.
inline PyObject* item_in_place(PyObject* value, Py_ssize_t index) {
  return is_sequence(value) && index < Py_SIZE(value) ? PySequence_Fast_ITEMS(value)[index]
                                                      : nullptr;
}

// Exact texts, equal as `==` finds them.
inline bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  // Texts whose hashes are known and differ differ.
  const Py_hash_t hash_a = pyext::rt::cached_text_hash(a);
  const Py_hash_t hash_b = pyext::rt::cached_text_hash(b);
  if (hash_a != -1 && hash_b != -1 && hash_a != hash_b) return false;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(a);
  if (size != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  const auto* x = static_cast<const unsigned char*>(PyUnicode_DATA(a));
  const auto* y = static_cast<const unsigned char*>(PyUnicode_DATA(b));
  const auto bytes = static_cast<std::size_t>(size) * PyUnicode_KIND(a);
  // Directives and delimiters are a few characters long.
  if (bytes > 16) return std::memcmp(x, y, bytes) == 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Whether the comparison of two objects of these kinds runs no caller code.
inline bool quiet_comparison(PyObject* a, PyObject* b) {
  return (is_number(a) && is_number(b)) || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b));
}

// Whether `a == b` is decided by identity alone: both use the root object
// type's comparison, which says "not implemented" to anything but itself.
inline bool compared_by_identity(PyObject* a, PyObject* b) {
  const richcmpfunc identity = PyBaseObject_Type.tp_richcompare;
  return Py_TYPE(a)->tp_richcompare == identity && Py_TYPE(b)->tp_richcompare == identity;
}

// `x <op> y` for machine integers.
inline int holds_between(long long x, long long y, int op) {
  switch (op) {
    case Py_LT:
      return x < y;
    case Py_LE:
      return x <= y;
    case Py_EQ:
      return x == y;
    case Py_NE:
      return x != y;
    case Py_GT:
      return x > y;
    default:
      return x >= y;
  }
}

inline constexpr int kUnsure = -2;

// `a == b` without the generic protocol: 1 or 0, or kUnsure when it would
// take caller code (or more than identity and texts) to tell.
inline int equal_quietly(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_text(a, b);
  if (compared_by_identity(a, b)) return 0;
  if (!PyList_CheckExact(a) || !PyList_CheckExact(b)) return kUnsure;
  // Lists are equal when their lengths are and their items are, pair by pair
  // up to the first unequal pair.
  if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
    PyObject* x = PyList_GET_ITEM(a, i);
    PyObject* y = PyList_GET_ITEM(b, i);
    if (x == y) continue;
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
      if (!same_text(x, y)) return 0;
      continue;
    }
    return compared_by_identity(x, y) ? 0 : kUnsure;
  }
  return 1;
}

// `item in items` for an exact list or tuple, each pair as `equal_quietly`
// finds it.
inline int scan_quietly(PyObject* items, PyObject* item) {
  for (Py_ssize_t i = 0; i < Py_SIZE(items); ++i) {
    const int equal = equal_quietly(PySequence_Fast_ITEMS(items)[i], item);
    if (equal != 0) return equal;
  }
  return 0;
}

}  // namespace detail

using detail::compared_by_identity;
using detail::holds_between;
using detail::is_number;
using detail::is_sequence;
using detail::item_in_place;
using detail::kUnsure;
using detail::quiet_comparison;
using detail::same_text;
using detail::scan_quietly;

// The inline places of the possibilities' attributes, kept for the process.
struct TokenSlots {
  InlineSlot text;
  InlineSlot kind;
  InlineSlot score;
};
extern TokenSlots g_token_slots;

// Whether `obj.<name>` is read from the instance's own attributes by the
// generic protocol among exact-text names only, so that reading (and, with
// the generic setter, storing) it runs no caller code.
bool quiet_attribute(PyObject* obj, PyObject* name);

// The inline place of a possibility's `text`, `kind` or `score`; null for
// any other name.
inline InlineSlot* token_slot(PyObject* name) {
  return name == g_names.text    ? &g_token_slots.text
         : name == g_names.kind  ? &g_token_slots.kind
         : name == g_names.score ? &g_token_slots.score
                                 : nullptr;
}

// `obj.<name>`
inline Ref read(Stretch& stretch, PyObject* obj, PyObject* name) {
  InlineSlot* slot = token_slot(name);
  if (PyObject* found = slot != nullptr ? slot->find(obj, name) : nullptr) {
    return Ref::borrow(found);
  }
  if (quiet_attribute(obj, name)) return Ref::steal(PyObject_GenericGetAttr(obj, name));
  stretch.touched();
  return pyext::get_attr(obj, name);
}

// One attribute of one object at a time, read again only when the object
// changes or caller code may have run since the last quiet read. What it
// remembers is borrowed from the object's own attributes, which keep it
// unchanged while no caller code runs; each read hands out its own
// reference, to be held as long as the model's temporary for it.
class Held {
 public:
  explicit Held(PyObject* name);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // `obj.<name>`, empty with an error set on failure.
  Kept get(Stretch& stretch, PyObject* obj) {
    if (value_ != nullptr && owner_ == obj && mark_ == stretch.mark()) {
      return Kept(stretch, Ref::borrow(value_));
    }
    return refresh(stretch, obj);
  }

  // The remembered value (borrowed), for a use that runs no caller code;
  // null when it must be read.
  PyObject* remembered(Stretch& stretch, PyObject* obj) const {
    return owner_ == obj && mark_ == stretch.mark() ? value_ : nullptr;
  }
  // `obj.<name>[index]` (borrowed) of a remembered exact list or tuple, for
  // a use that runs no caller code; null when it must be read.
  PyObject* remembered_item(Stretch& stretch, PyObject* obj, Py_ssize_t index) const {
    return item_in_place(remembered(stretch, obj), index);
  }

  // `obj.<name>[index]` (index >= 0) and `len(obj.<name>)`, the value let go
  // once used; a remembered exact list or tuple is used as it stands.
  Ref item(Stretch& stretch, PyObject* obj, Py_ssize_t index);
  Py_ssize_t size(Stretch& stretch, PyObject* obj);
  // `bool(obj.<name>)`.
  int truth(Stretch& stretch, PyObject* obj);
  // `bool(left <op> obj.<name>)`, `left` let go first and then the value.
  int compared(Stretch& stretch, Kept& left, PyObject* obj, int op);
  // `item in obj.<name>`, `item` let go first and then the value, as the
  // membership test lets its operands go.
  int has(Stretch& stretch, PyObject* obj, Kept& item);
  // The same for a use that runs no caller code: for an exact text `item`
  // (may be null) and a remembered exact list or tuple of texts; else
  // kUnsure.
  int has_quietly(Stretch& stretch, PyObject* obj, PyObject* item) const {
    return item != nullptr && PyUnicode_CheckExact(item) && remembered_sequence(stretch, obj)
               ? scan_quietly(value_, item)
               : kUnsure;
  }

 private:
  bool remembered_sequence(Stretch& stretch, PyObject* obj) const {
    return is_sequence(remembered(stretch, obj));
  }
  Kept refresh(Stretch& stretch, PyObject* obj);

  PyObject* name_;
  PyObject* owner_ = nullptr;  // compared, never used
  InlineSlot* slot_;           // null when the name has none
  PyObject* value_ = nullptr;  // borrowed from `owner_`, null when not quiet
  unsigned long mark_ = 0;
};

// `bool(value)`: 1, 0, or -1 with an error set.
inline int truth(Stretch& stretch, PyObject* value) {
  if (value == Py_None || PyBool_Check(value) || is_number(value)) return PyObject_IsTrue(value);
  stretch.touched();
  return PyObject_IsTrue(value);
}

// `bool(a <op> b)` as the operator gives it.
inline int compare(Stretch& stretch, PyObject* a, PyObject* b, int op) {
  if (!quiet_comparison(a, b)) {
    stretch.touched();
  } else if (PyUnicode_CheckExact(a) && (op == Py_EQ || op == Py_NE)) {
    return same_text(a, b) == (op == Py_EQ);
  } else if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    int overflow_a = 0;
    int overflow_b = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    if (overflow_a == 0 && overflow_b == 0) return holds_between(x, y, op);
  }
  return pyext::compare_as_operator(a, b, op);
}

// `bool(a <op> b)` as the operator gives it, the operands let go right
// after the comparison, before its result is tested.
inline int compare(Stretch& stretch, Kept& a, Kept& b, int op) {
  if (quiet_comparison(a.get(), b.get())) {
    const int quiet = compare(stretch, a.get(), b.get(), op);
    a.drop();
    b.drop();
    return quiet;
  }
  stretch.touched();
  Ref result = Ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
  a.drop();
  b.drop();
  return result ? truth(stretch, result.get()) : -1;
}

// `item in container` without the generic protocol: 1 or 0, or kUnsure when
// it would take caller code to tell.
inline int contains_quietly(PyObject* container, PyObject* item) {
  if (!PyUnicode_CheckExact(item)) return kUnsure;
  if (PyUnicode_CheckExact(container)) {
    // A substring is no longer than the text, and one as long is the text.
    const Py_ssize_t size = PyUnicode_GET_LENGTH(item);
    const Py_ssize_t room = PyUnicode_GET_LENGTH(container);
    if (size >= room) return size == room && same_text(container, item);
    return PyUnicode_Contains(container, item);
  }
  if (PyTuple_CheckExact(container) || PyList_CheckExact(container)) {
    return scan_quietly(container, item);
  }
  return kUnsure;
}

// `item in container` by the runtime's membership test.
inline int contains(Stretch& stretch, PyObject* container, PyObject* item) {
  const int found = contains_quietly(container, item);
  if (found != kUnsure) return found;
  stretch.touched();
  return PySequence_Contains(container, item);
}

// `item in items` for a list of this module's own making, whose items are
// the caller's.
inline int holds(Stretch& stretch, PyObject* items, PyObject* item) {
  const int found = scan_quietly(items, item);
  if (found != kUnsure) return found;
  stretch.touched();
  return PySequence_Contains(items, item);
}

// `len(obj)`; -1 with an error set on failure.
inline Py_ssize_t length(Stretch& stretch, PyObject* obj) {
  if (is_sequence(obj)) return Py_SIZE(obj);
  stretch.touched();
  return PyObject_Size(obj);
}

// `obj[index]`, index >= 0.
inline Ref item_at(Stretch& stretch, PyObject* obj, Py_ssize_t index) {
  if (PyObject* found = item_in_place(obj, index)) return Ref::borrow(found);
  stretch.touched();
  return pyext::item_at(obj, index);
}

inline Ref Held::item(Stretch& stretch, PyObject* obj, Py_ssize_t index) {
  if (PyObject* found = remembered_item(stretch, obj, index)) return Ref::borrow(found);
  const Kept value = get(stretch, obj);
  return value ? item_at(stretch, value.get(), index) : nullptr;
}

inline int Held::has(Stretch& stretch, PyObject* obj, Kept& item) {
  const int quiet = has_quietly(stretch, obj, item.get());
  if (quiet != kUnsure) {
    item.drop();
    return quiet;
  }
  Kept value = get(stretch, obj);
  if (!value) return -1;
  const int found = contains(stretch, value.get(), item.get());
  item.drop();
  value.drop();
  return found;
}

inline int Held::truth(Stretch& stretch, PyObject* obj) {
  PyObject* value = remembered(stretch, obj);
  if (value != nullptr && (value == Py_None || PyBool_Check(value) || is_number(value))) {
    return PyObject_IsTrue(value);
  }
  const Kept read = get(stretch, obj);
  return read ? chronex::truth(stretch, read.get()) : -1;
}

inline int Held::compared(Stretch& stretch, Kept& left, PyObject* obj, int op) {
  PyObject* value = remembered(stretch, obj);
  if (value != nullptr && quiet_comparison(left.get(), value)) {
    const int holds = compare(stretch, left.get(), value, op);
    left.drop();
    return holds;
  }
  Kept right = get(stretch, obj);
  return right ? compare(stretch, left, right, op) : -1;
}

inline Py_ssize_t Held::size(Stretch& stretch, PyObject* obj) {
  if (remembered_sequence(stretch, obj)) return Py_SIZE(value_);
  const Kept value = get(stretch, obj);
  return value ? length(stretch, value.get()) : -1;
}

// `tok.score += rule.<increment>`: the score is read first, then the
// increment. False with an error set on failure.
bool add_score(Stretch& stretch, PyObject* tok, PyObject* rule, Held& increment);

// `tok.is_decorator()` tested for truth.
int is_decorator(Stretch& stretch, PyObject* tok);

// `CXtoken.<name>`, `CXtoken` looked up in the module namespace as at every
// use; remembered like `Held`, borrowed from the class.
class HeldTokenConstant {
 public:
  explicit HeldTokenConstant(PyObject* name) : name_(name) {}
  Kept get(Stretch& stretch, PyObject* globals);
  // The remembered constant (borrowed), for a use that runs no caller code;
  // null when it must be read.
  PyObject* remembered(Stretch& stretch) const {
    return mark_ == stretch.mark() ? value_ : nullptr;
  }
  // `value == CXtoken.<name>`, `value` let go first and then the constant.
  int equals(Stretch& stretch, PyObject* globals, Kept& value) {
    if (value_ != nullptr && mark_ == stretch.mark() && quiet_comparison(value.get(), value_)) {
      const int equal = compare(stretch, value.get(), value_, Py_EQ);
      value.drop();
      return equal;
    }
    Kept constant = get(stretch, globals);
    return constant ? compare(stretch, value, constant, Py_EQ) : -1;
  }

 private:
  PyObject* name_;
  PyObject* value_ = nullptr;
  unsigned long mark_ = 0;
};

// `for var in iterable: visit(var)`; stops at the first failure. The
// iterable is held as its iterator would hold it; each item is bound to
// `var`, which keeps the last one after the loop as a Python loop variable
// does. An exact list or tuple is walked by position, its length read at
// every step as its iterator does. False with an error set on failure.
template <class Visit>
bool for_each(Stretch& stretch, Kept iterable, Kept& var, Visit&& visit) {
  PyObject* items = iterable.get();
  if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
    for (Py_ssize_t i = 0; i < Py_SIZE(items); ++i) {
      var.assign(Ref::borrow(PySequence_Fast_ITEMS(items)[i]));
      if (!visit(var.get())) return false;
    }
    return true;
  }
  stretch.touched();
  // The iterator holds what it needs of the iterable.
  const Kept iter(stretch, Ref::steal(PyObject_GetIter(items)));
  iterable.drop();
  if (!iter) return false;
  while (true) {
    stretch.touched();
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) break;
    var.assign(std::move(item));
    if (!visit(var.get())) return false;
  }
  return !PyErr_Occurred();
}

// The same over a value a variable holds.
template <class Visit>
bool for_each(Stretch& stretch, PyObject* iterable, Kept& var, Visit&& visit) {
  return for_each(stretch, Kept(stretch, Ref::borrow(iterable)), var, std::forward<Visit>(visit));
}

// What one application reads again and again, held while no caller code
// runs; each rule uses the attributes it names.
struct Reads {
  Stretch stretch;  // first: the values below refer to it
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
