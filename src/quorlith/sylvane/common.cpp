// Helpers shared by the parts of the sylvane module.
#include <Python.h>

#include "runtime.hpp"
#include "sylvane.hpp"

namespace sylvane {

Names g_names;
State g_state;

namespace {

// True only when every snapshot key maps to the very same object (identity, not equality) in
// `now`. The one extra key allowed is a `__slotnames__` list that the snapshot lacks.
bool same_namespace(PyObject* now, PyObject* snapshot) {
  // A key other than an exact text (put in through the namespace itself) would
  // run its __eq__ in the lookups below; the class was not made with one.
  if (!pyext::rt::text_keys_only(now)) return false;
  Py_ssize_t extra = 0;
  // copyreg's pickling support may cache `__slotnames__` in the class. That is the only growth
  // tolerated, and only when the snapshot had no such key.
  if (PyObject* cached = PyDict_GetItem(now, g_names.__slotnames__)) {
    if (!PyList_CheckExact(cached) || PyDict_GetItem(snapshot, g_names.__slotnames__)) return false;
    extra = 1;
  }
  // Example: a 5-key snapshot and a cached `__slotnames__` list need exactly 6 keys now. The size
  // check and the identity loop together rule out any key added or removed.
  if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(snapshot) + extra) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(snapshot, &pos, &key, &value)) {
    // All keys are exact texts, so the lookup runs no caller code.
    if (PyDict_GetItem(now, key) != value) return false;
  }
  return true;
}

void take_version_tag(ClassInfo& ci) {
  ci.version.learn(reinterpret_cast<PyTypeObject*>(ci.cls), g_names.__init__);
}

}  // namespace

// Snapshots the class namespace and checks that `__slots__` matches `slot_names` in count and
// order. It records each slot's offset. False with the error set.
bool remember_class(ClassInfo& ci, PyObject* cls, const char* const* slot_names, int slot_count) {
  PyObject* ns = pyext::rt::type_dict(reinterpret_cast<PyTypeObject*>(cls));
  Ref snapshot = Ref::steal(PyDict_Copy(ns));
  if (!snapshot) return false;
  ci.slot_count = 0;
  PyObject* slots = PyDict_GetItemWithError(snapshot.get(), g_names.__slots__);
  if (!slots && PyErr_Occurred()) return false;
  // A `__slots__` that is not a tuple gives -1, so it never matches. No `__slots__` at all counts
  // as 0 slots.
  const Py_ssize_t found = slots && PyTuple_Check(slots) ? PyTuple_GET_SIZE(slots) : -1;
  if ((slots ? found : 0) != slot_count || slot_count > ClassInfo::kMaxSlots) {
    PyErr_SetString(PyExc_SystemError, "class slots differ from their table");
    return false;
  }
  for (int i = 0; i < slot_count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(slots, i);
    PyObject* member = PyDict_GetItemWithError(snapshot.get(), name);
    const Py_ssize_t offset =
        member != nullptr ? pyext::rt::slot_offset(member, reinterpret_cast<PyTypeObject*>(cls))
                          : -1;
    if (offset < 0 || !PyUnicode_CheckExact(name) ||
        PyUnicode_CompareWithASCIIString(name, slot_names[i]) != 0) {
      // An error from the lookup above stays as it is rather than being replaced.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "slot without its member");
      return false;
    }
    ci.slot_offsets[ci.slot_count++] = offset;
  }
  // The earlier class and snapshot are released, so remembering again does not leak.
  Py_XSETREF(ci.cls, Py_NewRef(cls));
  Py_XSETREF(ci.snapshot, snapshot.release());
  take_version_tag(ci);
  return true;
}

// False for null, for any object other than the remembered class, and for a class whose metaclass
// is not `type` itself.
bool pristine(PyObject* bound, ClassInfo& ci) {
  if (bound == nullptr || bound != ci.cls || Py_TYPE(bound) != &PyType_Type) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(bound);
  if (ci.version.unchanged()) return true;
  // The version tag moved, but the namespace still equals the snapshot, so the class counts as
  // unchanged. The tag is then re-taken so later calls take the fast path.
  if (!same_namespace(pyext::rt::type_dict(type), ci.snapshot)) return false;
  take_version_tag(ci);
  return true;
}

Ref global(PyObject* name) { return pyext::lookup_global(g_state.ns, g_state.builtins, name); }

Ref new_instance(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // Calls tp_new directly with no arguments, so `__init__` never runs. Callers set the attributes
  // afterwards.
  return Ref::steal(type->tp_new(type, g_state.empty_tuple, nullptr));
}

// Stops at the first failure; attributes set before it stay set. A null value counts as failure,
// with the error left from whatever produced it.
bool set_attrs(PyObject* obj, std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  for (const auto& [name, value] : items) {
    if (!value || PyObject_SetAttr(obj, name, value) < 0) return false;
  }
  return true;
}

Ref make_tree(PyObject* node, PyObject* left, PyObject* right) {
  CollectorPause pause;
  Ref tree = new_instance(g_state.tree.cls);
  if (!tree || !set_attrs(tree.get(),
                          {{g_names.left, left}, {g_names.right, right}, {g_names.node, node}})) {
    return nullptr;
  }
  return tree;
}

Ref make_histogram() {
  Ref histogram = new_instance(g_state.histogram.cls);
  Ref values = Ref::steal(PyDict_New());
  if (!histogram || !values ||
      PyObject_SetAttr(histogram.get(), g_names.values, values.get()) < 0) {
    return nullptr;
  }
  return histogram;
}

// Takes ownership of `mapping`. A null mapping yields null with the producer's error kept.
Ref make_interactions(Ref mapping) {
  Ref result = new_instance(g_state.interactions.cls);
  if (!result || !mapping ||
      !fill_slots(result.get(), g_state.interactions,
                  {Ref::borrow(g_state.zero), std::move(mapping)})) {
    return nullptr;
  }
  return result;
}

// Keyword-only call: `names[i]` pairs with `values[i]`. For example, count 4 makes `f(logger=None,
// shutdown=True, terminate=True, kill=True)`.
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
