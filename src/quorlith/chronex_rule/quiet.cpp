#include "quiet.hpp"

#include <cstring>

#include "runtime.hpp"

namespace chronex {
namespace {

bool is_number(PyObject* obj) { return PyLong_CheckExact(obj) || PyFloat_CheckExact(obj); }

// Exact texts, equal as `==` finds them.
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  // Texts whose hashes are known and differ differ.
  const Py_hash_t hash_a = reinterpret_cast<PyASCIIObject*>(a)->hash;
  const Py_hash_t hash_b = reinterpret_cast<PyASCIIObject*>(b)->hash;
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
bool quiet_comparison(PyObject* a, PyObject* b) {
  return (is_number(a) && is_number(b)) || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b));
}

// Whether `a == b` is decided by identity alone: both use the root object
// type's comparison, which says "not implemented" to anything but itself.
bool compared_by_identity(PyObject* a, PyObject* b) {
  const richcmpfunc identity = PyBaseObject_Type.tp_richcompare;
  return Py_TYPE(a)->tp_richcompare == identity && Py_TYPE(b)->tp_richcompare == identity;
}

// `x <op> y` for machine integers.
int holds_between(long long x, long long y, int op) {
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

constexpr int kUnsure = -2;

// `a == b` without the generic protocol: 1 or 0, or kUnsure when it would
// take caller code (or more than identity and texts) to tell.
int equal_quietly(PyObject* a, PyObject* b) {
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
int scan_quietly(PyObject* items, PyObject* item) {
  for (Py_ssize_t i = 0; i < Py_SIZE(items); ++i) {
    const int equal = equal_quietly(PySequence_Fast_ITEMS(items)[i], item);
    if (equal != 0) return equal;
  }
  return 0;
}

// The inline place of each attribute name the rules read, kept across
// applications; null once the table is full.
InlineSlot* slot_for(PyObject* name) {
  constexpr int kSlots = 24;
  static PyObject* names[kSlots];
  static InlineSlot slots[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    if (names[i] == nullptr) names[i] = name;  // an interned name, kept for the process
    if (names[i] == name) return &slots[i];
  }
  return nullptr;
}

// The inline places of the possibilities' attributes.
struct TokenSlots {
  InlineSlot* text = slot_for(g_names.text);
  InlineSlot* kind = slot_for(g_names.kind);
  InlineSlot* score = slot_for(g_names.score);

  InlineSlot* of(PyObject* name) const {
    return name == g_names.text ? text : name == g_names.kind ? kind : score;
  }
};

const TokenSlots& token_slots() {
  static const TokenSlots slots;
  return slots;
}

// `tok.<name>` (text, kind or score) read without running any code, or null
// (no error set).
PyObject* read_inline(PyObject* tok, PyObject* name) {
  InlineSlot* slot = token_slots().of(name);
  return slot != nullptr ? slot->find(tok, name) : nullptr;
}

}  // namespace

bool quiet_attribute(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  return type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr &&
         pyext::rt::type_lookup(type, name) == nullptr && pyext::rt::plain_attributes(obj);
}

Ref read(Stretch& stretch, PyObject* obj, PyObject* name) {
  if (name == g_names.text || name == g_names.kind || name == g_names.score) {
    if (PyObject* found = read_inline(obj, name)) return Ref::borrow(found);
  }
  if (quiet_attribute(obj, name)) return Ref::steal(PyObject_GenericGetAttr(obj, name));
  stretch.touched();
  return pyext::get_attr(obj, name);
}

Held::Held(PyObject* name) : name_(name), slot_(slot_for(name)) {}

PyObject* Held::refresh(Stretch& stretch, PyObject* obj) {
  PyObject* found = slot_ != nullptr ? slot_->find(obj, name_) : nullptr;
  if (found == nullptr || found != value_.get()) {
    // Dropped before the new read, so that a finaliser it runs comes first.
    Kept(stretch, std::move(value_)).drop();
    found = slot_ != nullptr ? slot_->find(obj, name_) : nullptr;
  }
  owner_ = obj;
  mark_ = stretch.mark();
  if (found != nullptr) {
    quiet_ = true;
    if (found != value_.get()) value_ = Ref::borrow(found);
    return value_.get();
  }
  quiet_ = quiet_attribute(obj, name_);
  if (quiet_) {
    value_ = Ref::steal(PyObject_GenericGetAttr(obj, name_));
  } else {
    stretch.touched();
    value_ = pyext::get_attr(obj, name_);
  }
  mark_ = stretch.mark();
  return value_.get();
}

int truth(Stretch& stretch, PyObject* value) {
  if (value == Py_None || PyBool_Check(value) || is_number(value)) return PyObject_IsTrue(value);
  stretch.touched();
  return PyObject_IsTrue(value);
}

int compare(Stretch& stretch, PyObject* a, PyObject* b, int op) {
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

int contains(Stretch& stretch, PyObject* container, PyObject* item) {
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

int holds(Stretch& stretch, PyObject* items, PyObject* item) {
  const int found = scan_quietly(items, item);
  if (found != kUnsure) return found;
  stretch.touched();
  return PySequence_Contains(items, item);
}

Py_ssize_t length(Stretch& stretch, PyObject* obj) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return Py_SIZE(obj);
  stretch.touched();
  return PyObject_Size(obj);
}

Ref item_at(Stretch& stretch, PyObject* obj, Py_ssize_t index) {
  if ((PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) && index < Py_SIZE(obj)) {
    return Ref::borrow(PySequence_Fast_ITEMS(obj)[index]);
  }
  stretch.touched();
  return pyext::item_at(obj, index);
}

bool add_score(Stretch& stretch, PyObject* tok, PyObject* rule, Held& increment) {
  PyObject* found = read_inline(tok, g_names.score);
  const bool quiet_tok = found != nullptr || quiet_attribute(tok, g_names.score);
  if (!quiet_tok) stretch.touched();
  Kept mine(stretch, found != nullptr ? Ref::borrow(found) : pyext::get_attr(tok, g_names.score));
  if (!mine) return false;
  PyObject* step = increment.get(stretch, rule);
  if (!step) return false;
  const bool quiet_sum = is_number(mine.get()) && is_number(step);
  if (!quiet_sum) stretch.touched();
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), step));
  if (!sum) return false;
  // Nothing has run since the score was read: its store is as quiet.
  if (quiet_tok && quiet_sum) {
    if (found == nullptr) return PyObject_GenericSetAttr(tok, g_names.score, sum.get()) == 0;
    token_slots().score->replace(tok, sum.get());
    return true;
  }
  stretch.touched();
  return PyObject_SetAttr(tok, g_names.score, sum.get()) == 0;
}

int is_decorator(Stretch& stretch, PyObject* tok) {
  stretch.touched();
  static MethodSlot slot;
  if (PyObject* found = slot.find(tok, g_names.is_decorator)) {
    // The call may change the class: the function is held through it.
    const Ref function = Ref::borrow(found);
    PyObject* args[] = {tok};
    return pyext::truth(Ref::steal(PyObject_Vectorcall(function.get(), args, 1, nullptr)));
  }
  return pyext::truth(Ref::steal(PyObject_CallMethodNoArgs(tok, g_names.is_decorator)));
}

PyObject* HeldTokenConstant::get(Stretch& stretch, PyObject* globals) {
  if (quiet_ && value_ && mark_ == stretch.mark()) return value_.get();
  Kept(stretch, std::move(value_)).drop();
  // The namespace lookup compares only texts, the class is a plain `type`
  // and the constant a plain value that no descriptor protocol turns into
  // another: `type`'s own attribute read then returns it as found.
  quiet_ = false;
  PyObject* cls = nullptr;
  if (PyDict_CheckExact(globals) && pyext::rt::text_keys_only(globals)) {
    cls = PyDict_GetItemWithError(globals, g_names.cxtoken);
  }
  if (cls != nullptr && Py_IS_TYPE(cls, &PyType_Type) &&
      pyext::rt::type_lookup(&PyType_Type, name_) == nullptr) {
    PyObject* found = pyext::rt::type_lookup(reinterpret_cast<PyTypeObject*>(cls), name_);
    if (found != nullptr && Py_TYPE(found)->tp_descr_get == nullptr) {
      value_ = Ref::borrow(found);
      quiet_ = true;
    }
  }
  if (!quiet_) {
    if (PyErr_Occurred()) return nullptr;
    stretch.touched();
    Ref token_class = cxtoken(globals);
    value_ = token_class ? pyext::get_attr(token_class.get(), name_) : nullptr;
  }
  mark_ = stretch.mark();
  return value_.get();
}

}  // namespace chronex
