// collect_feature_interaction: the generic walk, step for step on the
// runtime's objects, and the entry that takes the native walk where it gives
// the same result.
#include <iterator>
#include <utility>

#include "walk.hpp"

namespace sylvane {

namespace {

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
    Ref number = get_attr(node.get(), g_names.Number);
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
  const int leaf = truth(get_attr_path(tree, side, g_names.node, g_names.IsLeaf));
  if (leaf <= 0) return leaf == 0;
  Ref value = get_attr_path(tree, side, g_names.node, g_names.LeafValue);
  if (!value || !add_to_attr(stored, value_sum, value.get())) return false;
  Ref cover = get_attr_path(tree, side, g_names.node, g_names.Cover);
  if (!cover || !add_to_attr(stored, cover_sum, cover.get())) return false;
  return PyObject_SetAttr(stored, g_names.HasLeafStatistics, Py_True) == 0;
}

// What the walk does after a step.
enum class Next { kFail, kReturn, kGoOn };

// One call of the generic walk: its parameters, and what its steps make for
// the later ones. Each step is a statement (or a few) of the function it
// implements; every expression the function writes twice is evaluated twice,
// since caller code may run in between and change its value.
class Walk {
 public:
  explicit Walk(PyObject* const* params)
      : params_(params), tree_(params[kTree]), chain_(params[kChain]) {}

  // The function's statements, in order.
  Ref run() {
    Next next = begin();
    if (next == Next::kGoOn) {
      if (!enter_node() || !split_probabilities() || !make_candidate() || !deepen()) {
        return nullptr;
      }
      next = record_candidate();
    }
    if (next == Next::kGoOn) next = stop_at_depth_limit();
    if (next != Next::kGoOn) return finish(next);
    if (!add_leaf_statistics() || !walk_child(0, false) || !walk_child(1, false)) return nullptr;
    return returned();
  }

 private:
  Ref finish(Next next) { return next == Next::kReturn ? std::move(result_) : nullptr; }

  // if treeFeatureInteractions is None:
  //     treeFeatureInteractions = FeatureInteractions()
  // if tree.node.IsLeaf: return treeFeatureInteractions
  // if pathMemo is None: pathMemo = []
  Next begin() {
    result_ = Ref::borrow(params_[kResult]);
    if (result_.get() == Py_None) {
      Ref cls = global(g_names.FeatureInteractions);
      if (!cls) return Next::kFail;
      result_ = Ref::steal(PyObject_CallNoArgs(cls.get()));
      if (!result_) return Next::kFail;
    }
    const int leaf = truth(get_attr_path(tree_, g_names.node, g_names.IsLeaf));
    if (leaf != 0) return leaf < 0 ? Next::kFail : Next::kReturn;
    memo_ = Ref::borrow(params_[kPathMemo]);
    if (memo_.get() == Py_None) memo_ = Ref::steal(PyList_New(0));
    return memo_ ? Next::kGoOn : Next::kFail;
  }

  // currentInteraction.append(tree.node)
  // currentGain += tree.node.Gain; currentCover += tree.node.Cover
  bool enter_node() {
    Ref node = get_attr(tree_, g_names.node);
    if (!node || !call_method(chain_, g_names.append, node.get())) return false;
    gain_ = add_node_value(params_[kGain], g_names.Gain);
    if (!gain_) return false;
    cover_ = add_node_value(params_[kCover], g_names.Cover);
    return static_cast<bool>(cover_);
  }

  // <sum> += tree.node.<name>
  Ref add_node_value(PyObject* sum, PyObject* name) {
    Ref value = get_attr_path(tree_, g_names.node, name);
    return value ? Ref::steal(PyNumber_InPlaceAdd(sum, value.get())) : nullptr;
  }

  // pathProbabilityLeft/Right =
  //     _child_probability(pathProbability, tree.<side>.node.Cover, tree.node.Cover)
  bool split_probabilities() {
    for (int side = 0; side < 2; ++side) {
      Ref child_cover = get_attr_path(tree_, side_name(side), g_names.node, g_names.Cover);
      if (!child_cover) return false;
      Ref parent_cover = get_attr_path(tree_, g_names.node, g_names.Cover);
      if (!parent_cover) return false;
      probability_[side] =
          child_probability(params_[kProbability], child_cover.get(), parent_cover.get());
      if (!probability_[side]) return false;
    }
    return true;
  }

  // fi = FeatureInteraction(currentInteraction, currentGain, currentCover,
  //                         pathProbability, depth, tree_idx, 1)
  bool make_candidate() {
    Ref cls = global(g_names.FeatureInteraction);
    if (!cls) return false;
    PyObject* args[] = {chain_,          gain_.get(),       cover_.get(), params_[kProbability],
                        params_[kDepth], params_[kTreeIdx], g_state.one};
    fi_ = Ref::steal(PyObject_Vectorcall(cls.get(), args, std::size(args), nullptr));
    return static_cast<bool>(fi_);
  }

  // if depth < maxDeepening or maxDeepening < 0: new chains at both children
  bool deepen() {
    int deeper = compare_as_operator(params_[kDepth], params_[kMaxDeepening], Py_LT);
    if (deeper == 0) deeper = compare_as_operator(params_[kMaxDeepening], g_state.zero, Py_LT);
    if (deeper <= 0) return deeper == 0;
    return walk_child(0, true) && walk_child(1, true);
  }

  // pathString = ",".join(str(node.Number) for node in currentInteraction)
  // if fi.Name not in treeFeatureInteractions.interactions: <a new record>
  // else: <a chain of a known record>
  Next record_candidate() {
    Ref key = path_key(chain_);
    if (!key) return Next::kFail;
    Ref name = get_attr(fi_.get(), g_names.Name);
    Ref mapping = name ? get_attr(result_.get(), g_names.interactions) : nullptr;
    if (!mapping) return Next::kFail;
    const int known = PySequence_Contains(mapping.get(), name.get());
    if (known < 0) return Next::kFail;
    return known ? add_to_stored(key.get()) : store_candidate(key.get());
  }

  // treeFeatureInteractions.interactions[fi.Name] = fi
  // pathMemo.append(pathString)
  Next store_candidate(PyObject* key) {
    Ref mapping = get_attr(result_.get(), g_names.interactions);
    Ref name = mapping ? get_attr(fi_.get(), g_names.Name) : nullptr;
    if (!name || PyObject_SetItem(mapping.get(), name.get(), fi_.get()) < 0) return Next::kFail;
    return call_method(memo_.get(), g_names.append, key) ? Next::kGoOn : Next::kFail;
  }

  // if pathString in pathMemo: return treeFeatureInteractions
  // pathMemo.append(pathString)
  // stored = treeFeatureInteractions.interactions[fi.Name]
  // stored.Gain += currentGain; stored.Cover += currentCover
  // stored.SplitValueHistogram.merge(fi.SplitValueHistogram)
  Next add_to_stored(PyObject* key) {
    const int counted = PySequence_Contains(memo_.get(), key);
    if (counted != 0) return counted < 0 ? Next::kFail : Next::kReturn;
    if (!call_method(memo_.get(), g_names.append, key)) return Next::kFail;
    Ref stored = stored_record();
    if (!stored || !add_to_attr(stored.get(), g_names.Gain, gain_.get()) ||
        !add_to_attr(stored.get(), g_names.Cover, cover_.get())) {
      return Next::kFail;
    }
    Ref histogram = get_attr(stored.get(), g_names.SplitValueHistogram);
    Ref candidate = histogram ? get_attr(fi_.get(), g_names.SplitValueHistogram) : nullptr;
    if (!candidate || !call_method(histogram.get(), g_names.merge, candidate.get()))
      return Next::kFail;
    return Next::kGoOn;
  }

  // if len(currentInteraction) - 1 == maxInteractionDepth: return treeFeatureInteractions
  Next stop_at_depth_limit() {
    const Py_ssize_t length = PyObject_Size(chain_);
    if (length < 0) return Next::kFail;
    Ref chain_depth = Ref::steal(PyLong_FromSsize_t(length - 1));
    if (!chain_depth) return Next::kFail;
    const int at_limit =
        compare_as_operator(chain_depth.get(), params_[kMaxInteractionDepth], Py_EQ);
    if (at_limit != 0) return at_limit < 0 ? Next::kFail : Next::kReturn;
    return Next::kGoOn;
  }

  // if deepening == 0: stored = treeFeatureInteractions.interactions[fi.Name],
  // then the leaf statistics of each side that is a leaf.
  bool add_leaf_statistics() {
    const int from_root = compare_as_operator(params_[kDeepening], g_state.zero, Py_EQ);
    if (from_root <= 0) return from_root == 0;
    Ref stored = stored_record();
    return stored &&
           add_leaf_side(tree_, g_names.left, stored.get(), g_names.SumLeafValuesLeft,
                         g_names.SumLeafCoversLeft) &&
           add_leaf_side(tree_, g_names.right, stored.get(), g_names.SumLeafValuesRight,
                         g_names.SumLeafCoversRight);
  }

  // treeFeatureInteractions.interactions[fi.Name]
  Ref stored_record() {
    Ref mapping = get_attr(result_.get(), g_names.interactions);
    Ref name = mapping ? get_attr(fi_.get(), g_names.Name) : nullptr;
    return name ? Ref::steal(PyObject_GetItem(mapping.get(), name.get())) : nullptr;
  }

  // collect_feature_interaction(tree.<side>, tree_idx, pathMemo, <chain>, <gain>, <cover>,
  //     pathProbability<Side>, depth + 1, <deepening>, maxDeepening, maxInteractionDepth,
  //     treeFeatureInteractions)
  // with, for a `fresh` chain, [], 0.0, 0.0 and deepening + 1; else
  // list(currentInteraction), currentGain, currentCover and deepening. The
  // function is looked up before the arguments are evaluated.
  bool walk_child(int side, bool fresh) {
    Ref walk = global(g_names.collect_feature_interaction);
    if (!walk) return false;
    Ref child = get_attr(tree_, side_name(side));
    if (!child) return false;
    Ref chain = Ref::steal(fresh ? PyList_New(0) : PySequence_List(chain_));
    if (!chain) return false;
    Ref next_depth = Ref::steal(PyNumber_Add(params_[kDepth], g_state.one));
    if (!next_depth) return false;
    Ref deepening = fresh ? Ref::steal(PyNumber_Add(params_[kDeepening], g_state.one))
                          : Ref::borrow(params_[kDeepening]);
    if (!deepening) return false;
    PyObject* args[kWalkParams] = {child.get(),
                                   params_[kTreeIdx],
                                   memo_.get(),
                                   chain.get(),
                                   fresh ? g_state.float_zero : gain_.get(),
                                   fresh ? g_state.float_zero : cover_.get(),
                                   probability_[side].get(),
                                   next_depth.get(),
                                   deepening.get(),
                                   params_[kMaxDeepening],
                                   params_[kMaxInteractionDepth],
                                   result_.get()};
    Ref done = walk.get() == g_state.walk_op
                   ? walk_generic(args)
                   : Ref::steal(PyObject_Vectorcall(walk.get(), args, kWalkParams, nullptr));
    return static_cast<bool>(done);
  }

  // if depth == 0 and deepening == 0: return treeFeatureInteractions
  // return None
  Ref returned() {
    int top = compare_as_operator(params_[kDepth], g_state.zero, Py_EQ);
    if (top > 0) top = compare_as_operator(params_[kDeepening], g_state.zero, Py_EQ);
    if (top < 0) return nullptr;
    return top ? std::move(result_) : Ref::borrow(Py_None);
  }

  static PyObject* side_name(int side) { return side == 0 ? g_names.left : g_names.right; }

  PyObject* const* params_;
  PyObject* tree_;      // tree
  PyObject* chain_;     // currentInteraction
  Ref result_;          // treeFeatureInteractions
  Ref memo_;            // pathMemo
  Ref gain_;            // currentGain, the node's added
  Ref cover_;           // currentCover, the node's added
  Ref probability_[2];  // pathProbabilityLeft, pathProbabilityRight
  Ref fi_;
};

}  // namespace

Ref walk_generic(PyObject* const* params) {
  RecursionGuard guard(kWalkWhere);
  if (!guard.ok()) return nullptr;
  return Walk(params).run();
}

PyObject* collect_feature_interaction(Operation*, PyObject* const* params) {
  Ref fast = walk_native(params);
  if (fast || PyErr_Occurred()) return fast.release();
  return walk_generic(params).release();
}

}  // namespace sylvane
