/*
 * Implements the object-protocol steps the header declares out of line: integer subscripts,
 * attribute `+=` in its two forms, filling a table of interned names, and the class and descriptor
 * tests. Each step keeps what it reads in an owning Ref across later calls that may run caller
 * code, and fails with the Python error left set.
 */
#include "objects.hpp"

#include "module.hpp"
#include "runtime.hpp"

namespace pyext {

Ref item_at(PyObject* obj, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  // The subscript goes through the object's own `__getitem__`, so a negative index such as -1
  // means whatever that object makes of it.
  return Ref::steal(PyObject_GetItem(obj, key.get()));
}

bool add_to_attr(PyObject* target, PyObject* name, PyObject* value) {
  Ref mine = get_attr(target, name);
  if (!mine) return false;
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), value));
  // The returned sum is what gets stored. With an int attribute of 3 and `value` 2, `+=` makes a
  // new int 5; for a list it is the same list grown.
  return sum && PyObject_SetAttr(target, name, sum.get()) == 0;
}

bool add_attr_from(PyObject* target, PyObject* name, PyObject* source, PyObject* source_name) {
  Ref mine = get_attr(target, name);
  if (!mine) return false;
  Ref theirs = get_attr(source, source_name);
  if (!theirs) return false;
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), theirs.get()));
  return sum && PyObject_SetAttr(target, name, sum.get()) == 0;
}

bool intern_names(std::span<const NameSlot> table) {
  for (const NameSlot& entry : table) {
    // Filled slots are skipped. If the second of three names fails, a rerun makes only the second
    // and third.
    if (*entry.slot != nullptr) continue;
    *entry.slot = interned(entry.text).release();
    if (*entry.slot == nullptr) return false;
  }
  return true;
}

bool has_default_protocol(PyObject* cls) {
  if (!Py_IS_TYPE(cls, &PyType_Type)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // `tp_base` names a single base. Requiring a one-item `tp_bases` rules out any further base
  // class.
  return type->tp_base == &PyBaseObject_Type && PyTuple_GET_SIZE(type->tp_bases) == 1 &&
         type->tp_new == PyBaseObject_Type.tp_new && type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr;
}

int finds_data_descriptor(PyTypeObject* type, PyObject* name) {
  PyObject* found = rt::type_lookup(type, name);
  // A found attribute counts only when its type has a `__set__` or `__delete__` slot. A plain
  // class value such as an int gives 0.
  return found != nullptr && Py_TYPE(found)->tp_descr_set != nullptr;
}

}  // namespace pyext
