// Every use of the runtime's private or layout-dependent interfaces in the
// store, in one place: a later change moves them into the shared layer's
// per-version header.
#pragma once

#include <Python.h>
#include <structmember.h>

namespace sylvane_store {

// The storage of a slot at `offset` inside an instance.
inline PyObject** slot_at(PyObject* obj, Py_ssize_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// The offset of a writable object slot behind a member descriptor, or -1
// when `member` is not one.
inline Py_ssize_t writable_slot_offset(PyObject* member) {
  if (Py_TYPE(member) != &PyMemberDescr_Type) return -1;
  const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(member)->d_member;
  if (def->type != T_OBJECT_EX || (def->flags & READONLY)) return -1;
  return def->offset;
}

// Whether `type` or a base holds a data descriptor named `name` (exact str),
// which would take an attribute store away from the instance dict. The
// descriptor found is only looked at, never kept.
inline bool has_data_descriptor(PyTypeObject* type, PyObject* name) {
  PyObject* found = _PyType_Lookup(type, name);
  return found != nullptr && Py_TYPE(found)->tp_descr_set != nullptr;
}

}  // namespace sylvane_store
