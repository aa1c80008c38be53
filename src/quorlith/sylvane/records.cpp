// The interaction records: one interaction, a collection keyed by name, and
// the split-value histogram.
#include "runtime.hpp"
#include "sylvane.hpp"

namespace sylvane {

PyObject* interaction_init(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  PyObject* chain = params[1];
  Ref histogram_cls = global(g_names.SplitValueHistogram);
  if (!histogram_cls) return nullptr;
  Ref histogram = Ref::steal(PyObject_CallNoArgs(histogram_cls.get()));
  if (!histogram || PyObject_SetAttr(self, g_names.SplitValueHistogram, histogram.get()) < 0) {
    return nullptr;
  }
  Ref features = Ref::steal(PyList_New(0));
  Ref iter = Ref::steal(PyObject_GetIter(chain));
  if (!features || !iter) return nullptr;
  while (Ref node = Ref::steal(PyIter_Next(iter.get()))) {
    Ref feature = get_attr(node.get(), g_names.Feature);
    if (!feature || PyList_Append(features.get(), feature.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred() || PyList_Sort(features.get()) < 0) return nullptr;
  Ref name = Ref::steal(PyList_AsTuple(features.get()));
  if (!name) return nullptr;
  const Py_ssize_t length = PyObject_Size(chain);
  if (length < 0) return nullptr;
  Ref depth = Ref::steal(PyLong_FromSsize_t(length - 1));
  if (!set_attrs(self, {{g_names.Name, name.get()},
                        {g_names.Depth, depth.get()},
                        {g_names.Gain, params[2]},
                        {g_names.Cover, params[3]},
                        {g_names.HasLeafStatistics, Py_False},
                        {g_names.SumLeafValuesLeft, g_state.float_zero},
                        {g_names.SumLeafCoversLeft, g_state.float_zero},
                        {g_names.SumLeafValuesRight, g_state.float_zero},
                        {g_names.SumLeafCoversRight, g_state.float_zero}})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* interaction_lt(Operation*, PyObject* const* params) {
  return attr_less_than(params[0], params[1], g_names.Name);
}

PyObject* interactions_init(Operation*, PyObject* const* params) {
  Ref mapping = Ref::steal(PyDict_New());
  if (!mapping || !set_attrs(params[0], {{g_names.Count, g_state.zero},
                                         {g_names.interactions, mapping.get()}})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

namespace {

// Calls `visit(key, value)` for each key of owner.<attr>, in key order, the
// mapping being read afresh for every key (as `owner.attr[key]` would);
// false with the error set when a step or `visit` fails.
template <typename Visit>
bool for_each_entry(PyObject* owner, PyObject* attr, Visit visit) {
  Ref mapping = get_attr(owner, attr);
  if (!mapping) return false;
  Ref keys = call_method(mapping.get(), g_names.keys);
  Ref iter = keys ? Ref::steal(PyObject_GetIter(keys.get())) : nullptr;
  if (!iter) return false;
  while (Ref key = Ref::steal(PyIter_Next(iter.get()))) {
    Ref current = get_attr(owner, attr);
    Ref value = current ? Ref::steal(PyObject_GetItem(current.get(), key.get())) : nullptr;
    if (!value || !visit(key.get(), value.get())) return false;
  }
  return !PyErr_Occurred();
}

// The interactions of `self`, in key order, for which `keep` answers true.
template <typename Keep>
PyObject* select(PyObject* self, Keep keep) {
  Ref selected = Ref::steal(PyList_New(0));
  if (!selected) return nullptr;
  const bool done = for_each_entry(self, g_names.interactions, [&](PyObject*, PyObject* fi) {
    const int chosen = keep(fi);
    return chosen >= 0 && (!chosen || PyList_Append(selected.get(), fi) == 0);
  });
  return done ? selected.release() : nullptr;
}

}  // namespace

PyObject* interactions_of_depth(Operation*, PyObject* const* params) {
  PyObject* depth = params[1];
  return select(params[0], [depth](PyObject* fi) {
    Ref own = get_attr(fi, g_names.Depth);
    return own ? compare_as_operator(own.get(), depth, Py_EQ) : -1;
  });
}

PyObject* interactions_with_leaf_statistics(Operation*, PyObject* const* params) {
  return select(params[0],
                [](PyObject* fi) { return truth(get_attr(fi, g_names.HasLeafStatistics)); });
}

namespace {

// Slot positions in FeatureInteraction and FeatureInteractions.
constexpr int kGainSlot = slot_index(kInteractionSlots, "Gain");
constexpr int kCoverSlot = slot_index(kInteractionSlots, "Cover");
constexpr int kInteractionsSlot = slot_index(kInteractionsSlots, "interactions");

PyObject* slot(PyObject* obj, const ClassInfo& ci, int index) { return *ci.slot_place(obj, index); }

// Whether `obj` is an instance of the module's class `ci`, the class as made;
// the unchanged version tag answers at once, as pristine() would.
bool of_own_class(PyObject* obj, ClassInfo& ci) {
  auto* cls = reinterpret_cast<PyTypeObject*>(ci.cls);
  return Py_TYPE(obj) == cls && (ci.version.unchanged() || pristine(ci.cls, ci));
}

// target.<name> += source.<name>, straight in the slots when both hold floats
// and the class is still as made (the steps before may have run caller code).
bool add_sum(PyObject* target, PyObject* source, int index, PyObject* name) {
  if (of_own_class(target, g_state.interaction) && Py_TYPE(source) == Py_TYPE(target)) {
    const int added = pyext::add_floats_in_place(g_state.interaction.slot_place(target, index),
                                                 slot(source, g_state.interaction, index));
    if (added != 0) return added > 0;
  }
  return add_attr_from(target, name, source, name);
}

// obj.interactions, straight from the slot while `obj` is one of the
// module's own collections; else, or when the slot is empty, as read.
Ref interactions_of(PyObject* obj) {
  if (of_own_class(obj, g_state.interactions)) {
    if (PyObject* mapping = slot(obj, g_state.interactions, kInteractionsSlot)) {
      return Ref::borrow(mapping);
    }
  }
  return get_attr(obj, g_names.interactions);
}

// The merge for two of the module's own collections: the generic steps, with
// the mappings and sums taken from the slots while the collections and their
// classes are as made. Each step reads other.interactions[key] afresh, as the
// generic merge does. 0: not such collections.
int merge_own(PyObject* self, PyObject* other) {
  if (!of_own_class(self, g_state.interactions) || !of_own_class(other, g_state.interactions) ||
      !pristine(g_state.interaction.cls, g_state.interaction)) {
    return 0;
  }
  Ref theirs = Ref::borrow(slot(other, g_state.interactions, kInteractionsSlot));
  if (!theirs || !PyDict_CheckExact(theirs.get()) ||
      !slot(self, g_state.interactions, kInteractionsSlot)) {
    return 0;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(theirs.get());
  Py_ssize_t pos = 0;
  PyObject* key_ptr = nullptr;
  PyObject* fi_ptr = nullptr;
  while (PyDict_Next(theirs.get(), &pos, &key_ptr, &fi_ptr)) {
    Ref key = Ref::borrow(key_ptr);
    Ref fi = Ref::borrow(fi_ptr);
    // A step before may have given other another mapping (a key's __eq__,
    // an addition's __radd__): the value is then the one it holds now.
    Ref current = interactions_of(other);
    if (!current) return -1;
    if (current.get() != theirs.get()) {
      fi = Ref::steal(PyObject_GetItem(current.get(), key.get()));
      if (!fi) return -1;
    }
    Ref mine = interactions_of(self);
    if (!mine) return -1;
    // Comparing keys may run a caller's __eq__, which may change anything.
    Ref target;
    int present = 0;
    if (PyDict_CheckExact(mine.get())) {
      target = Ref::borrow(PyDict_GetItemWithError(mine.get(), key.get()));
      if (!target && PyErr_Occurred()) return -1;
      present = target ? 1 : 0;
    } else if ((present = PySequence_Contains(mine.get(), key.get())) < 0) {
      return -1;
    }
    Ref target_map = interactions_of(self);
    if (!target_map) return -1;
    if (!present) {
      if (PyObject_SetItem(target_map.get(), key.get(), fi.get()) < 0) return -1;
    } else {
      if (!target || target_map.get() != mine.get()) {
        target = Ref::steal(PyObject_GetItem(target_map.get(), key.get()));
        if (!target) return -1;
      }
      if (!add_sum(target.get(), fi.get(), kGainSlot, g_names.Gain) ||
          !add_sum(target.get(), fi.get(), kCoverSlot, g_names.Cover)) {
        return -1;
      }
    }
    // Where the runtime's iterator would look next: a step that changed
    // other's first mapping ends the walk, also after the last entry.
    if (PyDict_GET_SIZE(theirs.get()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
  }
  return 1;
}

}  // namespace

PyObject* interactions_merge(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  const int own = merge_own(self, params[1]);
  if (own < 0) return nullptr;
  if (own > 0) Py_RETURN_NONE;
  const bool done =
      for_each_entry(params[1], g_names.interactions, [self](PyObject* key, PyObject* fi) {
        Ref mine = get_attr(self, g_names.interactions);
        const int present = mine ? PySequence_Contains(mine.get(), key) : -1;
        if (present < 0) return false;
        Ref target_map = get_attr(self, g_names.interactions);
        if (!target_map) return false;
        if (!present) return PyObject_SetItem(target_map.get(), key, fi) == 0;
        Ref target = Ref::steal(PyObject_GetItem(target_map.get(), key));
        return target && add_attr_from(target.get(), g_names.Gain, fi, g_names.Gain) &&
               add_attr_from(target.get(), g_names.Cover, fi, g_names.Cover);
      });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* histogram_init(Operation*, PyObject* const* params) {
  Ref values = Ref::steal(PyDict_New());
  if (!values || PyObject_SetAttr(params[0], g_names.values, values.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* histogram_add_value(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  PyObject* split_value = params[1];
  Ref values = get_attr(self, g_names.values);
  if (!values) return nullptr;
  const int present = PySequence_Contains(values.get(), split_value);
  if (present < 0) return nullptr;
  if (!present) {
    Ref target = get_attr(self, g_names.values);
    if (!target || PyObject_SetItem(target.get(), split_value, g_state.zero) < 0) return nullptr;
  }
  Ref target = get_attr(self, g_names.values);
  if (!target) return nullptr;
  Ref current = Ref::steal(PyObject_GetItem(target.get(), split_value));
  if (!current) return nullptr;
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(current.get(), params[2]));
  if (!sum || PyObject_SetItem(target.get(), split_value, sum.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* histogram_merge(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  const bool done =
      for_each_entry(params[1], g_names.values, [self](PyObject* key, PyObject* count) {
        return static_cast<bool>(call_method(self, g_names.add_value, key, count));
      });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace sylvane
