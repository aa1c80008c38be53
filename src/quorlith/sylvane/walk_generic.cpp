// collect_feature_interaction: the generic walk, step for step on the
// runtime's objects, and the entry that takes the native walk where it gives
// the same result.
#include "walk.hpp"

namespace sylvane {

namespace {

// collect_feature_interaction(*args), as bound in the module right now.
bool call_walk(PyObject* const* args) {
  Ref walk = global(n.collect_feature_interaction);
  if (!walk) return false;
  if (walk.get() == g.walk_op) return static_cast<bool>(walk_generic(args));
  return static_cast<bool>(Ref::steal(PyObject_Vectorcall(walk.get(), args, kWalkParams, nullptr)));
}

// The share of a child in its parent's cover, scaled by the path probability;
// a parent of cover 0 gives 0.0 (the value is handed on, never used).
Ref child_probability(PyObject* probability, PyObject* child_cover, PyObject* parent_cover) {
  Ref share = Ref::steal(PyNumber_TrueDivide(child_cover, parent_cover));
  Ref product = share ? Ref::steal(PyNumber_Multiply(probability, share.get())) : nullptr;
  if (!product && PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) {
    PyErr_Clear();
    return Ref::steal(PyFloat_FromDouble(0.0));
  }
  return product;
}

// ",".join(str(node.Number) for node in chain)
Ref path_key(PyObject* chain) {
  Ref texts = Ref::steal(PyList_New(0));
  Ref iter = Ref::steal(PyObject_GetIter(chain));
  if (!texts || !iter) return nullptr;
  while (Ref node = Ref::steal(PyIter_Next(iter.get()))) {
    Ref number = get_attr(node.get(), n.Number);
    Ref text = number ? Ref::steal(PyObject_Str(number.get())) : nullptr;
    if (!text || PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref comma = Ref::steal(PyUnicode_FromString(","));
  return comma ? Ref::steal(PyUnicode_Join(comma.get(), texts.get())) : nullptr;
}

// Leaf statistics of one side: the side's leaf value and cover added to the
// stored record, which then has leaf statistics.
bool add_leaf_side(PyObject* tree, PyObject* side, PyObject* stored, PyObject* value_sum,
                   PyObject* cover_sum) {
  const int leaf = truth(get_attr_path(tree, side, n.node, n.IsLeaf));
  if (leaf <= 0) return leaf == 0;
  Ref value = get_attr_path(tree, side, n.node, n.LeafValue);
  if (!value || !add_to_attr(stored, value_sum, value.get())) return false;
  Ref cover = get_attr_path(tree, side, n.node, n.Cover);
  if (!cover || !add_to_attr(stored, cover_sum, cover.get())) return false;
  return PyObject_SetAttr(stored, n.HasLeafStatistics, Py_True) == 0;
}

}  // namespace

Ref walk_generic(PyObject* const* params) {
  RecursionGuard guard(kWalkWhere);
  if (!guard.ok()) return nullptr;
  PyObject* tree = params[kTree];
  Ref result = Ref::borrow(params[kResult]);
  if (result.get() == Py_None) {
    Ref cls = global(n.FeatureInteractions);
    if (!cls) return nullptr;
    result = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!result) return nullptr;
  }
  const int leaf = truth(get_attr_path(tree, n.node, n.IsLeaf));
  if (leaf < 0) return nullptr;
  if (leaf) return result;
  Ref memo = Ref::borrow(params[kPathMemo]);
  if (memo.get() == Py_None) {
    memo = Ref::steal(PyList_New(0));
    if (!memo) return nullptr;
  }
  PyObject* chain = params[kChain];
  Ref node = get_attr(tree, n.node);
  if (!node || !call_method(chain, n.append, node.get())) return nullptr;
  Ref node_gain = get_attr_path(tree, n.node, n.Gain);
  Ref gain = node_gain ? Ref::steal(PyNumber_InPlaceAdd(params[kGain], node_gain.get())) : nullptr;
  if (!gain) return nullptr;
  Ref node_cover = get_attr_path(tree, n.node, n.Cover);
  Ref cover =
      node_cover ? Ref::steal(PyNumber_InPlaceAdd(params[kCover], node_cover.get())) : nullptr;
  if (!cover) return nullptr;

  Ref probability[2];
  PyObject* const sides[2] = {n.left, n.right};
  for (int s = 0; s < 2; ++s) {
    Ref child_cover = get_attr_path(tree, sides[s], n.node, n.Cover);
    if (!child_cover) return nullptr;
    Ref parent_cover = get_attr_path(tree, n.node, n.Cover);
    if (!parent_cover) return nullptr;
    probability[s] = child_probability(params[kProbability], child_cover.get(), parent_cover.get());
    if (!probability[s]) return nullptr;
  }

  Ref fi;
  {
    Ref cls = global(n.FeatureInteraction);
    if (!cls) return nullptr;
    PyObject* args[] = {chain,          gain.get(),       cover.get(), params[kProbability],
                        params[kDepth], params[kTreeIdx], g.one};
    fi = Ref::steal(PyObject_Vectorcall(cls.get(), args, 7, nullptr));
    if (!fi) return nullptr;
  }

  // New chains at both children.
  int deepen = compare_as_operator(params[kDepth], params[kMaxDeepening], Py_LT);
  if (deepen == 0) {
    deepen = compare_as_operator(params[kMaxDeepening], g.zero, Py_LT);
  }
  if (deepen < 0) return nullptr;
  if (deepen) {
    for (int s = 0; s < 2; ++s) {
      Ref child = get_attr(tree, sides[s]);
      Ref fresh = Ref::steal(PyList_New(0));
      Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
      Ref next_depth = Ref::steal(PyNumber_Add(params[kDepth], g.one));
      Ref next_deepening = Ref::steal(PyNumber_Add(params[kDeepening], g.one));
      if (!child || !fresh || !zero || !next_depth || !next_deepening) return nullptr;
      PyObject* args[kWalkParams] = {child.get(),
                                     params[kTreeIdx],
                                     memo.get(),
                                     fresh.get(),
                                     zero.get(),
                                     zero.get(),
                                     probability[s].get(),
                                     next_depth.get(),
                                     next_deepening.get(),
                                     params[kMaxDeepening],
                                     params[kMaxInteractionDepth],
                                     result.get()};
      if (!call_walk(args)) return nullptr;
    }
  }

  Ref key = path_key(chain);
  if (!key) return nullptr;
  Ref name = get_attr(fi.get(), n.Name);
  Ref mapping = get_attr(result.get(), n.interactions);
  if (!name || !mapping) return nullptr;
  const int known = PySequence_Contains(mapping.get(), name.get());
  if (known < 0) return nullptr;
  if (!known) {
    Ref target = get_attr(result.get(), n.interactions);
    Ref target_name = get_attr(fi.get(), n.Name);
    if (!target || !target_name ||
        PyObject_SetItem(target.get(), target_name.get(), fi.get()) < 0 ||
        !call_method(memo.get(), n.append, key.get())) {
      return nullptr;
    }
  } else {
    const int counted = PySequence_Contains(memo.get(), key.get());
    if (counted < 0) return nullptr;
    if (counted) return result;
    if (!call_method(memo.get(), n.append, key.get())) return nullptr;
    Ref target = get_attr(result.get(), n.interactions);
    Ref target_name = get_attr(fi.get(), n.Name);
    Ref stored = target && target_name
                     ? Ref::steal(PyObject_GetItem(target.get(), target_name.get()))
                     : nullptr;
    if (!stored || !add_to_attr(stored.get(), n.Gain, gain.get()) ||
        !add_to_attr(stored.get(), n.Cover, cover.get())) {
      return nullptr;
    }
    Ref histogram = get_attr(stored.get(), n.SplitValueHistogram);
    Ref candidate = get_attr(fi.get(), n.SplitValueHistogram);
    if (!histogram || !candidate || !call_method(histogram.get(), n.merge, candidate.get())) {
      return nullptr;
    }
  }

  const Py_ssize_t length = PyObject_Size(chain);
  if (length < 0) return nullptr;
  Ref chain_depth = Ref::steal(PyLong_FromSsize_t(length - 1));
  if (!chain_depth) return nullptr;
  const int at_limit =
      compare_as_operator(chain_depth.get(), params[kMaxInteractionDepth], Py_EQ);
  if (at_limit < 0) return nullptr;
  if (at_limit) return result;

  const int from_root = compare_as_operator(params[kDeepening], g.zero, Py_EQ);
  if (from_root < 0) return nullptr;
  if (from_root) {
    Ref target = get_attr(result.get(), n.interactions);
    Ref target_name = get_attr(fi.get(), n.Name);
    Ref stored = target && target_name
                     ? Ref::steal(PyObject_GetItem(target.get(), target_name.get()))
                     : nullptr;
    if (!stored ||
        !add_leaf_side(tree, n.left, stored.get(), n.SumLeafValuesLeft, n.SumLeafCoversLeft) ||
        !add_leaf_side(tree, n.right, stored.get(), n.SumLeafValuesRight, n.SumLeafCoversRight)) {
      return nullptr;
    }
  }

  // The chain extended into both children.
  for (int s = 0; s < 2; ++s) {
    Ref child = get_attr(tree, sides[s]);
    Ref copy = Ref::steal(PySequence_List(chain));
    Ref next_depth = Ref::steal(PyNumber_Add(params[kDepth], g.one));
    if (!child || !copy || !next_depth) return nullptr;
    PyObject* args[kWalkParams] = {child.get(),
                                   params[kTreeIdx],
                                   memo.get(),
                                   copy.get(),
                                   gain.get(),
                                   cover.get(),
                                   probability[s].get(),
                                   next_depth.get(),
                                   params[kDeepening],
                                   params[kMaxDeepening],
                                   params[kMaxInteractionDepth],
                                   result.get()};
    if (!call_walk(args)) return nullptr;
  }

  int top = compare_as_operator(params[kDepth], g.zero, Py_EQ);
  if (top > 0) top = compare_as_operator(params[kDeepening], g.zero, Py_EQ);
  if (top < 0) return nullptr;
  return top ? result : Ref::borrow(Py_None);
}

PyObject* collect_feature_interaction(Operation*, PyObject* const* params) {
  Ref fast = walk_native(params);
  if (fast || PyErr_Occurred()) return fast.release();
  return walk_generic(params).release();
}

}  // namespace sylvane
