// Which classes are as type() made them, and where their slots lie.
#include <Python.h>

#include "format.hpp"
#include "objects.hpp"
#include "runtime.hpp"

namespace sylvane_store {
namespace {

// An entry of a class namespace, held: a key of the namespace that is not an
// exact str may run code when compared, and that code may drop the entry.
// Null with no error set when absent.
Ref namespace_entry(PyObject* ns, PyObject* name) {
  return Ref::borrow(PyDict_GetItemWithError(ns, name));
}

// Whether the state of an instance of `cls`, a caller's class looked up at
// every call, can be read and restored as pickle would with no code of the
// class run: default protocol, no pickling hook, the standard __dict__, only
// plain writable slots. Sets `out.plain`; false with an error set only on a
// failure of the runtime.
bool read_layout(PyObject* cls, ClassLayout& out) {
  out.cls = cls;
  out.version.forget();
  out.plain = false;
  out.inert = false;
  out.foreign_slot = nullptr;
  if (!pyext::has_default_protocol(cls)) return true;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // A key of the namespace may run code when compared, and that code may
  // change the class: any change gives it another version tag.
  const unsigned int tag = pyext::rt::assign_version_tag(type, g_names.dict);
  if (tag == 0) return true;
  // Held: comparing with a key of the namespace may replace it.
  Ref ns = Ref::borrow(pyext::rt::type_dict(type));
  for (PyObject* hook : g_names.hooks) {
    Ref found = namespace_entry(ns.get(), hook);
    if (found) return true;
    if (PyErr_Occurred()) return false;
  }
  if (Ref dict_attr = namespace_entry(ns.get(), g_names.dict)) {
    if (Py_TYPE(dict_attr.get()) != &PyGetSetDescr_Type) return true;
  } else if (PyErr_Occurred()) {
    return false;
  }
  out.has_dict = type->tp_dictoffset != 0;
  out.slot_names.clear();
  out.slot_offsets.clear();
  out.slots = namespace_entry(ns.get(), g_names.slots);
  if (out.slots) {
    PyObject* slots = out.slots.get();
    if (!PyTuple_CheckExact(slots)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(slots); ++i) {
      PyObject* name = PyTuple_GET_ITEM(slots, i);
      if (!PyUnicode_CheckExact(name)) return true;
      if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0 ||
          PyUnicode_CompareWithASCIIString(name, "__weakref__") == 0) {
        continue;
      }
      Ref member = Ref::borrow(PyDict_GetItemWithError(ns.get(), name));
      if (!member) return !PyErr_Occurred();
      const Py_ssize_t offset = pyext::rt::slot_offset(member.get(), type);
      if (offset == pyext::rt::kForeignMember) out.foreign_slot = name;
      if (offset < 0) return true;
      out.slot_names.push_back(name);
      out.slot_offsets.push_back(offset);
    }
  } else if (PyErr_Occurred()) {
    return false;
  }
  // Making an instance of an abstract class iterates its __abstractmethods__,
  // which may be the caller's object.
  bool inert = !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
  for (PyObject* hook : g_names.object_hooks) {
    if (!inert) break;
    Ref found = namespace_entry(ns.get(), hook);
    if (found) {
      inert = false;
      break;
    }
    if (PyErr_Occurred()) return false;
  }
  // A class changed while it was read is left to the generic way.
  out.plain = out.version.keep(type, tag);
  out.inert = out.plain && inert;
  return true;
}

}  // namespace

bool read_layouts(PyObject* classes, Layouts& out) {
  if (!PyTuple_CheckExact(classes) || PyTuple_GET_SIZE(classes) > kMaxClasses) {
    PyErr_SetString(PyExc_TypeError, "classes must be a tuple of at most 16 classes");
    return false;
  }
  if (!out.grow_to(static_cast<std::size_t>(PyTuple_GET_SIZE(classes)))) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
    if (!read_layout(PyTuple_GET_ITEM(classes, i), out[static_cast<std::size_t>(i)])) return false;
  }
  // Reading a later class may have run code that changed an earlier one:
  // that one goes the generic way.
  for (ClassLayout& layout : out) {
    if (!layout.version.unchanged()) layout.plain = layout.inert = false;
  }
  return true;
}

bool all_inert(const Layouts& layouts) {
  for (const ClassLayout& layout : layouts) {
    if (!layout.inert) return false;
    // Setting an attribute looks its name up along the class's bases, which
    // compares it with any key of theirs that is not an exact text: that
    // key's __eq__ would run.
    if (!pyext::rt::mro_text_keys_only(reinterpret_cast<PyTypeObject*>(layout.cls))) return false;
  }
  return true;
}

}  // namespace sylvane_store
