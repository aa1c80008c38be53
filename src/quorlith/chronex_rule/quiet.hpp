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

#include <cstring>

#include "rules.hpp"
#include "runtime.hpp"

namespace chronex {

namespace rt = pyext::rt;

// The class, and its version tag, that a cache was learnt for: the cache
// stands while the class is the same and keeps that tag, which it never
// gets back once it changes.
class Learnt {
 public:
  bool current(PyObject* cls) const {
    // A caller may put anything at the address of a class gone since: only
    // a class has a tag to compare.
    return cls == type_ && PyType_Check(cls) &&
           rt::has_version_tag(reinterpret_cast<PyTypeObject*>(cls), tag_);
  }
  void forget() { type_ = nullptr; }
  // False (nothing kept) when the class no longer carries `tag`.
  bool keep(PyTypeObject* type, unsigned int tag) {
    if (!rt::has_version_tag(type, tag)) return false;
    type_ = reinterpret_cast<PyObject*>(type);
    tag_ = tag;
    return true;
  }

 private:
  PyObject* type_ = nullptr;  // compared, never used while not current
  unsigned int tag_ = 0;
};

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
  // dictionary to keep in step. The caller holds the old value.
  void replace(PyObject* obj, PyObject* value) {
    PyObject** values = rt::layout::values_holding(obj, index_);
    Ref old = Ref::steal(values[index_]);
    values[index_] = Py_NewRef(value);
  }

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
    return index_ >= 0 && learnt_.keep(type, rt::assign_version_tag(type, name));
  }

  Learnt learnt_;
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
    return learnt_.keep(type, rt::assign_version_tag(type, name));
  }

  Learnt learnt_;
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
    return learnt_.keep(type, rt::assign_version_tag(type, name));
  }

  Learnt learnt_;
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

// An owning handle to a value read from a caller's object. Dropping the last
// reference frees the value, which may run a finaliser: that counts as a
// step that may have run caller code.
class Kept {
 public:
  Kept(Stretch& stretch, Ref value) : stretch_(&stretch), value_(std::move(value)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (!rt::thread_cut_off()) drop();
  }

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

namespace detail {

inline bool is_number(PyObject* obj) { return PyLong_CheckExact(obj) || PyFloat_CheckExact(obj); }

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

// `item in container` by the runtime's membership test.
inline int contains(Stretch& stretch, PyObject* container, PyObject* item) {
  if (PyUnicode_CheckExact(item)) {
    if (PyUnicode_CheckExact(container)) {
      // A substring is no longer than the text, and one as long is the text.
      const Py_ssize_t size = PyUnicode_GET_LENGTH(item);
      const Py_ssize_t room = PyUnicode_GET_LENGTH(container);
      if (size >= room) return size == room && same_text(container, item);
      return PyUnicode_Contains(container, item);
    }
    if (PyTuple_CheckExact(container) || PyList_CheckExact(container)) {
      const int found = scan_quietly(container, item);
      if (found != kUnsure) return found;
    }
  }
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
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return Py_SIZE(obj);
  stretch.touched();
  return PyObject_Size(obj);
}

// `obj[index]`, index >= 0.
inline Ref item_at(Stretch& stretch, PyObject* obj, Py_ssize_t index) {
  if ((PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) && index < Py_SIZE(obj)) {
    return Ref::borrow(PySequence_Fast_ITEMS(obj)[index]);
  }
  stretch.touched();
  return pyext::item_at(obj, index);
}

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
