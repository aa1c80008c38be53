// Object-protocol steps the extension modules share: attribute reads, truth
// tests, comparisons, attribute `+=`, tables of interned names, objects kept
// for the life of the process, and the tests for a class with the default
// object protocol.
//
// Each step runs a caller's code exactly as the Python expression in its
// comment would, and holds what it reads in owning handles while later steps
// run. The objects passed in must stay owned by the caller for the call: a
// borrowed reference never survives a call that may run caller code (an
// attribute get or set, a comparison, a hash, iteration, arithmetic, the
// allocation of a collected object, the call of a rebindable name).
#pragma once

#include <Python.h>

#include <span>

#include "ref.hpp"

namespace pyext {

// `obj.<name>`
inline Ref get_attr(PyObject* obj, PyObject* name) {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// `obj.<first>.<rest>...`, read left to right.
template <class... Names>
Ref get_attr_path(PyObject* obj, PyObject* first, Names... rest) {
  Ref value = get_attr(obj, first);
  ((value = value ? get_attr(value.get(), rest) : Ref()), ...);
  return value;
}

// `obj[index]` through the object protocol, with an integer subscript.
Ref item_at(PyObject* obj, Py_ssize_t index);

// `bool(value)` of a value just made: 1, 0, or -1 with an error set (a null
// `value` is a failed making whose error is set already).
inline int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// `bool(obj.<name>)`
inline int attr_truth(PyObject* obj, PyObject* name) { return truth(get_attr(obj, name)); }

// `bool(a <op> b)` as the operator gives it: the comparison's own result
// tested for truth. No shortcut for identical operands, unlike
// PyObject_RichCompareBool, which counts `a is b` as equal.
inline int compare_as_operator(PyObject* a, PyObject* b, int op) {
  return truth(Ref::steal(PyObject_RichCompare(a, b, op)));
}

// `bool(obj.<name> >= level)`, e.g. the verbosity test
// `self._verbosity >= level`.
inline int attr_at_least(PyObject* obj, PyObject* name, PyObject* level) {
  Ref value = get_attr(obj, name);
  return value ? compare_as_operator(value.get(), level, Py_GE) : -1;
}

// `target.<name> += value`: read, add in place, store back. False with an
// error set on failure.
bool add_to_attr(PyObject* target, PyObject* name, PyObject* value);

// `target.<name> += source.<source_name>`: the target's value is read
// first, then the source's. False with an error set on failure.
bool add_attr_from(PyObject* target, PyObject* name, PyObject* source, PyObject* source_name);

// `*place += theirs` for the place of an attribute in an instance's layout
// (a slot) when it and `theirs` both hold exact floats: the sum the generic
// `+=` would store, stored straight in the place. Floats are not collected:
// making the sum and freeing the old value run no code. 1 when added, 0 when
// not both exact floats (nothing done: the caller takes the generic step),
// -1 with an error set on failure.
inline int add_floats_in_place(PyObject** place, PyObject* theirs) {
  PyObject* mine = *place;
  if (!mine || !theirs || !PyFloat_CheckExact(mine) || !PyFloat_CheckExact(theirs)) return 0;
  PyObject* sum = PyFloat_FromDouble(PyFloat_AS_DOUBLE(mine) + PyFloat_AS_DOUBLE(theirs));
  if (!sum) return -1;
  Py_SETREF(*place, sum);
  return 1;
}

// One entry of a table of interned names: where the name is kept, its text.
struct NameSlot {
  PyObject** slot;
  const char* text;
};

// Interns the text of every slot still empty; each name is kept for the life
// of the process. On a failure the names made so far stay and the error is
// set, so that a later start-up attempt completes the table.
bool intern_names(std::span<const NameSlot> table);

// An object made on first use and kept for the life of the process. Unlike a
// function-local `static PyObject* x = make();`, a failed making leaves it
// unmade, with the error set, and the next use tries again.
class Lasting {
 public:
  constexpr Lasting() = default;
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  // The object (borrowed: it lives as long as the process), made by `make`
  // (returning a Ref) when there is none yet; null with an error set when
  // that fails. Making may run a finaliser that asks for the object too:
  // whichever making finishes first is kept, and the other one dropped.
  template <class Make>
  PyObject* get(Make&& make) {
    if (value_ != nullptr) return value_;
    Ref made = make();
    if (!made) return nullptr;
    if (value_ == nullptr) value_ = made.release();
    return value_;
  }

 private:
  PyObject* value_ = nullptr;
};

// True when `cls` is exactly a `type` instance with the single base
// `object`, whose instances come from object.__new__ and use the generic
// attribute get and set. Making an instance of it then runs no caller code,
// and neither does reading or setting an attribute that no descriptor of the
// class claims (see `finds_data_descriptor`). Anything else in its
// namespace (hooks, `__init__`, slots) is for the caller to check.
bool has_default_protocol(PyObject* cls);

// Whether setting `name` on an instance of `type` would run a data
// descriptor found on the class: 1 or 0. The answer holds for now only: a
// descriptor's own type can gain `__set__` later without changing `type`'s
// version tag, so never keep it keyed by that tag.
int finds_data_descriptor(PyTypeObject* type, PyObject* name);

}  // namespace pyext
