// The tree model: nodes, tree positions and the model that holds the trees.
#include "sylvane.hpp"

namespace sylvane {

// Gives every attribute in node_attr order the default paired with it in make_names: empty text
// for Feature, -1 for Number, None for both children, False for IsLeaf and the shared 0.0 for the
// rest; the first failing set returns null with its error.
PyObject* node_init(Operation*, PyObject* const* params) {
  for (int i = 0; i < node_attr::kCount; ++i) {
    if (PyObject_SetAttr(params[0], g_state.node_names[i], g_state.node_defaults[i]) < 0)
      return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* node_lt(Operation*, PyObject* const* params) {
  // Nodes compare by their Number attribute alone.
  return attr_less_than(params[0], params[1], g_names.Number);
}

PyObject* tree_init(Operation*, PyObject* const* params) {
  // A new tree holds the node given as params[1] and has no children yet.
  if (!set_attrs(params[0],
                 {{g_names.left, Py_None}, {g_names.right, Py_None}, {g_names.node, params[1]}})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* model_init(Operation*, PyObject* const* params) {
  // Each model gets a list of its own, so trees added to one model never show up in another.
  Ref trees = Ref::steal(PyList_New(0));
  if (!trees) return nullptr;
  // Verbosity comes from params[1], which is 0 when the caller leaves it out, through zero_default
  // in create_all.
  if (!set_attrs(params[0], {{g_names._verbosity, params[1]},
                             {g_names.XgbTrees, trees.get()},
                             {g_names._treeIndex, g_state.zero},
                             {g_names._maxDeepening, g_state.zero},
                             {g_names._maxInteractionDepth, g_state.zero},
                             {g_names._xgb_feature_interactions, Py_None}})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* model_add_tree(Operation*, PyObject* const* params) {
  Ref trees = get_attr(params[0], g_names.XgbTrees);
  if (!trees) return nullptr;
  // Goes through the list's append method looked up by name, not PyList_Append.
  Ref done = call_method(trees.get(), g_names.append, params[1]);
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace sylvane
