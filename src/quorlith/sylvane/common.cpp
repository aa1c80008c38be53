// Helpers shared by the parts of the sylvane module.
#include <Python.h>

#include "runtime.hpp"
#include "sylvane.hpp"

namespace sylvane {

Names n;
State g;

namespace {

bool same_namespace(PyObject* now, PyObject* snapshot) {
  Py_ssize_t extra = 0;
  if (PyObject* cached = PyDict_GetItem(now, n.__slotnames__)) {
    if (!PyList_CheckExact(cached) || PyDict_GetItem(snapshot, n.__slotnames__)) return false;
    extra = 1;
  }
  if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(snapshot) + extra) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(snapshot, &pos, &key, &value)) {
    // Keys are exact texts, so the lookup runs no caller code.
    if (PyDict_GetItem(now, key) != value) return false;
  }
  return true;
}

void take_version_tag(ClassInfo& ci) {
  auto* type = reinterpret_cast<PyTypeObject*>(ci.cls);
  ci.tag = pyext::rt::assign_version_tag(type, n.__init__);
}

}  // namespace

bool remember_class(ClassInfo& ci, PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref snapshot = Ref::steal(PyDict_Copy(type->tp_dict));
  if (!snapshot) return false;
  ci.slot_count = 0;
  if (PyObject* slots = PyDict_GetItemWithError(type->tp_dict, n.__slots__)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(slots) && i < ClassInfo::kMaxSlots; ++i) {
      PyObject* member = PyDict_GetItemWithError(type->tp_dict, PyTuple_GET_ITEM(slots, i));
      const Py_ssize_t offset = member ? pyext::rt::slot_offset(member) : -1;
      if (offset < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "slot without its member");
        return false;
      }
      ci.slot_offsets[ci.slot_count++] = offset;
    }
  } else if (PyErr_Occurred()) {
    return false;
  }
  Py_XSETREF(ci.cls, Py_NewRef(cls));
  Py_XSETREF(ci.snapshot, snapshot.release());
  take_version_tag(ci);
  return true;
}

bool pristine(PyObject* bound, ClassInfo& ci) {
  if (bound == nullptr || bound != ci.cls || Py_TYPE(bound) != &PyType_Type) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(bound);
  if (ci.tag != 0 && pyext::rt::version_tag(type) == ci.tag) {
    return true;
  }
  if (!same_namespace(type->tp_dict, ci.snapshot)) return false;
  take_version_tag(ci);
  return true;
}

void fill_slots(PyObject* obj, const ClassInfo& ci, std::initializer_list<PyObject*> values) {
  int i = 0;
  for (PyObject* value : values) {
    auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + ci.slot_offsets[i++]);
    Py_XSETREF(*slot, value);
  }
}

Ref global(PyObject* name) { return pyext::lookup_global(g.ns, g.builtins, name); }

Ref new_instance(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return Ref::steal(type->tp_new(type, g.empty_tuple, nullptr));
}

bool set_attrs(PyObject* obj, std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  for (const auto& [name, value] : items) {
    if (!value || PyObject_SetAttr(obj, name, value) < 0) return false;
  }
  return true;
}

Ref make_tree(PyObject* node, PyObject* left, PyObject* right) {
  CollectorPause pause;
  Ref tree = new_instance(g.tree.cls);
  if (!tree || !set_attrs(tree.get(), {{n.left, left}, {n.right, right}, {n.node, node}})) {
    return nullptr;
  }
  return tree;
}

Ref make_histogram() {
  Ref histogram = new_instance(g.histogram.cls);
  Ref values = Ref::steal(PyDict_New());
  if (!histogram || !values || PyObject_SetAttr(histogram.get(), n.values, values.get()) < 0) {
    return nullptr;
  }
  return histogram;
}

Ref make_interactions(Py_ssize_t room) {
  Ref result = new_instance(g.interactions.cls);
  Ref mapping = Ref::steal(room > 0 ? pyext::rt::new_presized_dict(room) : PyDict_New());
  if (!result || !mapping) return nullptr;
  fill_slots(result.get(), g.interactions, {Py_NewRef(g.zero), mapping.release()});
  return result;
}

Ref call_named(PyObject* callable, PyObject* const* names, PyObject* const* values,
               Py_ssize_t count) {
  Ref kwnames = Ref::steal(PyTuple_New(count));
  if (!kwnames) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(names[i]));
  }
  return Ref::steal(PyObject_Vectorcall(callable, values, 0, kwnames.get()));
}

}  // namespace sylvane
