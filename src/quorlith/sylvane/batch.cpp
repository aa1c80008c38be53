// collect_feature_interactions, the batch job: loads a batch of trees, walks
// each (natively where that gives the same result), merges the results in
// tree order and stores the merged result.
#include "handles.hpp"
#include "runtime.hpp"
#include "walk.hpp"

namespace sylvane {

namespace {

// The job's named arguments as the driver gives them: exactly the ten
// per-tree parameters besides the tree and its index, under exact texts (so
// that the lookups run no caller code). `held` keeps the values.
bool driver_keywords(PyObject* kwargs, PyObject* (&values)[kWalkParams], Ref (&held)[kWalkParams]) {
  if (!PyDict_CheckExact(kwargs) || PyDict_GET_SIZE(kwargs) != kWalkParams - 2 ||
      !pyext::rt::text_keys_only(kwargs)) {
    return false;
  }
  for (int i = 2; i < kWalkParams; ++i) {
    held[i] = Ref::borrow(PyDict_GetItem(kwargs, g_state.walk_param_names[i]));
    if (!held[i]) return false;
    values[i] = held[i].get();
  }
  return true;
}

// Walks every tree of the batch natively and merges as FeatureInteractions.merge
// would: new names appended with their record, known names adding gain and
// cover. Null with no error set: the generic job must run.
Ref batch_native(PyObject* trees, PyObject* indices, PyObject* kwargs) {
  PyObject* values[kWalkParams] = {};
  Ref held[kWalkParams];
  if (!PyList_CheckExact(trees) || !PyList_CheckExact(indices) ||
      !driver_keywords(kwargs, values, held)) {
    return nullptr;
  }
  values[kTree] = Py_None;
  values[kTreeIdx] = Py_None;
  if (!module_unchanged()) return nullptr;
  // The trees are taken while nothing runs, and held while they are copied.
  const Py_ssize_t count = PyList_GET_SIZE(indices);
  if (count < 1 || PyList_GET_SIZE(trees) < count) return nullptr;
  pyext::Handles<Ref> batch_trees;
  if (!batch_trees.reserve(static_cast<std::size_t>(count))) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!batch_trees.push(Ref::borrow(PyList_GET_ITEM(trees, i)))) return nullptr;
  }
  return walk_batch_native(batch_trees, values);
}

// collect_feature_interaction(tree=trees[i], tree_idx=tree_indices[i],
// **kwargs) with a fresh copy of the given chain: the function is looked up
// before its arguments are read, as the call expression evaluates them.
Ref collect_one(PyObject* trees, PyObject* indices, Py_ssize_t i, PyObject* kwargs) {
  Ref call_kwargs = Ref::steal(PyDict_Copy(kwargs));
  if (!call_kwargs) return nullptr;
  Ref chain = Ref::borrow(PyDict_GetItemWithError(kwargs, g_names.currentInteraction));
  if (!chain) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, g_names.currentInteraction);
    return nullptr;
  }
  Ref copy = Ref::steal(PySequence_List(chain.get()));
  if (!copy || PyDict_SetItem(call_kwargs.get(), g_names.currentInteraction, copy.get()) < 0) {
    return nullptr;
  }
  Ref walk = global(g_names.collect_feature_interaction);
  if (!walk) return nullptr;
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  Ref tree = index ? Ref::steal(PyObject_GetItem(trees, index.get())) : nullptr;
  Ref tree_idx = tree ? Ref::steal(PyObject_GetItem(indices, index.get())) : nullptr;
  if (!tree_idx) return nullptr;
  for (PyObject* taken : {g_names.tree, g_names.tree_idx}) {
    const int twice = PyDict_Contains(call_kwargs.get(), taken);
    if (twice < 0) return nullptr;
    if (twice) {
      PyErr_Format(PyExc_TypeError,
                   "collect_feature_interaction() got multiple values for keyword argument '%U'",
                   taken);
      return nullptr;
    }
  }
  Ref all = Ref::steal(PyDict_New());
  if (!all || PyDict_SetItem(all.get(), g_names.tree, tree.get()) < 0 ||
      PyDict_SetItem(all.get(), g_names.tree_idx, tree_idx.get()) < 0 ||
      PyDict_Update(all.get(), call_kwargs.get()) < 0) {
    return nullptr;
  }
  return Ref::steal(PyObject_Call(walk.get(), g_state.empty_tuple, all.get()));
}

Ref batch_generic(PyObject* trees, PyObject* indices, PyObject* kwargs) {
  Ref result = collect_one(trees, indices, 0, kwargs);
  if (!result) return nullptr;
  const Py_ssize_t count = PyObject_Size(indices);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 1; i < count; ++i) {
    Ref merge = get_attr(result.get(), g_names.merge);
    if (!merge) return nullptr;
    Ref part = collect_one(trees, indices, i, kwargs);
    if (!part || !Ref::steal(PyObject_CallOneArg(merge.get(), part.get()))) return nullptr;
  }
  return result;
}

}  // namespace

PyObject* collect_feature_interactions(Operation*, PyObject* const* params) {
  PyObject* kwargs = params[3];
  Ref load = global(g_names.load_obj);
  if (!load) return nullptr;
  Ref trees = Ref::steal(PyObject_CallOneArg(load.get(), params[0]));
  if (!trees) return nullptr;
  Ref result = batch_native(trees.get(), params[1], kwargs);
  if (!result) {
    if (PyErr_Occurred()) return nullptr;
    result = batch_generic(trees.get(), params[1], kwargs);
    if (!result) return nullptr;
  }
  Ref save = global(g_names.save_obj);
  Ref holder = Ref::steal(PyList_New(1));
  if (!save || !holder) return nullptr;
  PyList_SET_ITEM(holder.get(), 0, Py_NewRef(result.get()));
  PyObject* args[] = {holder.get(), params[2]};
  if (!Ref::steal(PyObject_Vectorcall(save.get(), args, 2, nullptr))) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace sylvane
