// Feature-interaction collection over one tree (collect_feature_interaction)
// and over one batch of trees (collect_feature_interactions).
//
// Two ways to the same result: the generic walk runs the steps on the Python
// objects as they come; the native walk runs them on a copy of the tree
// (feature names as ranks, chains as node positions) and makes Python records
// only for the names it keeps. The native walk is taken only when nothing a
// caller can change is involved: the module's own classes and functions
// unchanged, the tree made of the module's own classes, every value a plain
// float, int, bool or text. It adds in the same order as the generic walk, so
// its sums are the same bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime.hpp"
#include "sylvane.hpp"

namespace sylvane {

namespace {

constexpr const char kWalkWhere[] = " while collecting feature interactions";

// ===========================================================================
// The generic walk, step for step on the runtime's objects.

enum Param {
  kTree,
  kTreeIdx,
  kPathMemo,
  kChain,
  kGain,
  kCover,
  kProbability,
  kDepth,
  kDeepening,
  kMaxDeepening,
  kMaxInteractionDepth,
  kResult,
};

Ref walk_generic(PyObject* const* params);

// collect_feature_interaction(*args), as bound in the module right now.
bool call_walk(PyObject* const* args) {
  Ref walk = global(n.collect_feature_interaction);
  if (!walk) return false;
  if (walk.get() == g.walk_op) return static_cast<bool>(walk_generic(args));
  return static_cast<bool>(Ref::steal(PyObject_Vectorcall(walk.get(), args, kWalkParams, nullptr)));
}

// obj.a.b
Ref getattr2(PyObject* obj, PyObject* a, PyObject* b) {
  Ref first = getattr(obj, a);
  return first ? getattr(first.get(), b) : nullptr;
}

Ref getattr3(PyObject* obj, PyObject* a, PyObject* b, PyObject* c) {
  Ref first = getattr2(obj, a, b);
  return first ? getattr(first.get(), c) : nullptr;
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

int truth_of(Ref value) { return value ? PyObject_IsTrue(value.get()) : -1; }

int equals(PyObject* a, PyObject* b) {
  return truth_of(Ref::steal(PyObject_RichCompare(a, b, Py_EQ)));
}

// target.name += value
bool add_to(PyObject* target, PyObject* name, PyObject* value) {
  Ref mine = getattr(target, name);
  if (!mine) return false;
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), value));
  return sum && PyObject_SetAttr(target, name, sum.get()) == 0;
}

// ",".join(str(node.Number) for node in chain)
Ref path_key(PyObject* chain) {
  Ref texts = Ref::steal(PyList_New(0));
  Ref iter = Ref::steal(PyObject_GetIter(chain));
  if (!texts || !iter) return nullptr;
  while (Ref node = Ref::steal(PyIter_Next(iter.get()))) {
    Ref number = getattr(node.get(), n.Number);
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
  const int leaf = truth_of(getattr3(tree, side, n.node, n.IsLeaf));
  if (leaf <= 0) return leaf == 0;
  Ref value = getattr3(tree, side, n.node, n.LeafValue);
  if (!value || !add_to(stored, value_sum, value.get())) return false;
  Ref cover = getattr3(tree, side, n.node, n.Cover);
  if (!cover || !add_to(stored, cover_sum, cover.get())) return false;
  return PyObject_SetAttr(stored, n.HasLeafStatistics, Py_True) == 0;
}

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
  const int leaf = truth_of(getattr2(tree, n.node, n.IsLeaf));
  if (leaf < 0) return nullptr;
  if (leaf) return result;
  Ref memo = Ref::borrow(params[kPathMemo]);
  if (memo.get() == Py_None) {
    memo = Ref::steal(PyList_New(0));
    if (!memo) return nullptr;
  }
  PyObject* chain = params[kChain];
  Ref node = getattr(tree, n.node);
  if (!node || !call_method(chain, n.append, node.get())) return nullptr;
  Ref node_gain = getattr2(tree, n.node, n.Gain);
  Ref gain = node_gain ? Ref::steal(PyNumber_InPlaceAdd(params[kGain], node_gain.get())) : nullptr;
  if (!gain) return nullptr;
  Ref node_cover = getattr2(tree, n.node, n.Cover);
  Ref cover =
      node_cover ? Ref::steal(PyNumber_InPlaceAdd(params[kCover], node_cover.get())) : nullptr;
  if (!cover) return nullptr;

  Ref probability[2];
  PyObject* const sides[2] = {n.left, n.right};
  for (int s = 0; s < 2; ++s) {
    Ref child_cover = getattr3(tree, sides[s], n.node, n.Cover);
    if (!child_cover) return nullptr;
    Ref parent_cover = getattr2(tree, n.node, n.Cover);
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
  int deepen =
      truth_of(Ref::steal(PyObject_RichCompare(params[kDepth], params[kMaxDeepening], Py_LT)));
  if (deepen == 0) {
    deepen = truth_of(Ref::steal(PyObject_RichCompare(params[kMaxDeepening], g.zero, Py_LT)));
  }
  if (deepen < 0) return nullptr;
  if (deepen) {
    for (int s = 0; s < 2; ++s) {
      Ref child = getattr(tree, sides[s]);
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
  Ref name = getattr(fi.get(), n.Name);
  Ref mapping = getattr(result.get(), n.interactions);
  if (!name || !mapping) return nullptr;
  const int known = PySequence_Contains(mapping.get(), name.get());
  if (known < 0) return nullptr;
  if (!known) {
    Ref target = getattr(result.get(), n.interactions);
    Ref target_name = getattr(fi.get(), n.Name);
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
    Ref target = getattr(result.get(), n.interactions);
    Ref target_name = getattr(fi.get(), n.Name);
    Ref stored = target && target_name
                     ? Ref::steal(PyObject_GetItem(target.get(), target_name.get()))
                     : nullptr;
    if (!stored || !add_to(stored.get(), n.Gain, gain.get()) ||
        !add_to(stored.get(), n.Cover, cover.get())) {
      return nullptr;
    }
    Ref histogram = getattr(stored.get(), n.SplitValueHistogram);
    Ref candidate = getattr(fi.get(), n.SplitValueHistogram);
    if (!histogram || !candidate || !call_method(histogram.get(), n.merge, candidate.get())) {
      return nullptr;
    }
  }

  const Py_ssize_t length = PyObject_Size(chain);
  if (length < 0) return nullptr;
  Ref chain_depth = Ref::steal(PyLong_FromSsize_t(length - 1));
  if (!chain_depth) return nullptr;
  const int at_limit = equals(chain_depth.get(), params[kMaxInteractionDepth]);
  if (at_limit < 0) return nullptr;
  if (at_limit) return result;

  const int from_root = equals(params[kDeepening], g.zero);
  if (from_root < 0) return nullptr;
  if (from_root) {
    Ref target = getattr(result.get(), n.interactions);
    Ref target_name = getattr(fi.get(), n.Name);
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
    Ref child = getattr(tree, sides[s]);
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

  int top = equals(params[kDepth], g.zero);
  if (top > 0) top = equals(params[kDeepening], g.zero);
  if (top < 0) return nullptr;
  return top ? result : Ref::borrow(Py_None);
}

// ===========================================================================
// The native walk.

constexpr std::int64_t kExactLimit = std::int64_t{1} << 53;
constexpr std::size_t kMaxPositions = std::size_t{1} << 24;
constexpr std::size_t kMaxMemo = std::size_t{1} << 26;

// A float, or an int that converts to one exactly.
bool plain_number(PyObject* value, double& out) {
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || v > kExactLimit || v < -kExactLimit) return false;
  out = static_cast<double>(v);
  return true;
}

// An int (or an integral float) small enough that adding levels stays exact.
bool small_whole(PyObject* value, std::int64_t& out, bool float_too) {
  double d = 0.0;
  if (PyFloat_CheckExact(value)) {
    if (!float_too) return false;
    d = PyFloat_AS_DOUBLE(value);
    if (!(std::fabs(d) < static_cast<double>(kExactLimit / 2)) || d != std::floor(d)) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || v > kExactLimit || v < -kExactLimit) return false;
  out = v;
  return true;
}

// An int that fits; limits compare exactly against small whole depths.
bool any_int64(PyObject* value, std::int64_t& out) {
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0 && !(out == -1 && PyErr_Occurred());
}

// Feature texts of the trees being walked, and their ranks in the runtime's
// own text order.
class Features {
 public:
  bool ok() const { return static_cast<bool>(ids_); }
  Features() : ids_(Ref::steal(PyDict_New())) {}

  // The id of an exact text; false on failure (error set).
  bool id(PyObject* text, std::uint32_t& out) {
    PyObject* found = PyDict_GetItemWithError(ids_.get(), text);
    if (found) {
      out = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(found));
      return true;
    }
    if (PyErr_Occurred()) return false;
    out = static_cast<std::uint32_t>(texts_.size());
    Ref number = Ref::steal(PyLong_FromUnsignedLong(out));
    if (!number || PyDict_SetItem(ids_.get(), text, number.get()) < 0) return false;
    texts_.push_back(Ref::borrow(text));
    return true;
  }

  // Orders the texts; afterwards rank_of(id) and text(rank) answer.
  void rank() {
    std::vector<std::uint32_t> order(texts_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return PyUnicode_Compare(texts_[a].get(), texts_[b].get()) < 0;
    });
    ranks_.assign(texts_.size(), 0);
    by_rank_.clear();
    for (std::uint32_t r = 0; r < order.size(); ++r) {
      ranks_[order[r]] = r;
      by_rank_.push_back(texts_[order[r]].get());
    }
  }

  std::uint32_t rank_of(std::uint32_t id) const { return ranks_[id]; }
  PyObject* text(std::uint32_t rank) const { return by_rank_[rank]; }

 private:
  Ref ids_;
  std::vector<Ref> texts_;
  std::vector<std::uint32_t> ranks_;
  std::vector<PyObject*> by_rank_;
};

// One position of a tree (a node where the walk meets it).
struct Pos {
  double gain = 0.0;
  double cover = 0.0;
  double leaf_value = 0.0;
  std::int64_t number = 0;
  std::int32_t left = -1;
  std::int32_t right = -1;
  std::uint32_t feature = 0;  // id while building, rank once ranked
  std::uint32_t level = 0;
  std::size_t memo_base = 0;  // this position's row in the chain memo
  bool leaf = false;
};

struct NativeTree {
  std::vector<Pos> pos;
  std::size_t memo_size = 0;
  PyObject* root_node = nullptr;  // borrowed; the caller's tree holds it
};

enum class Built { Ok, Unsuitable, Error };

// A clean "this tree takes the generic walk", unless the failure was the
// runtime running out of memory.
Built unsuitable() {
  if (PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Built::Error;
    PyErr_Clear();
  }
  return Built::Unsuitable;
}

// node.name for a node of the unchanged node class: the class has no
// descriptor of that name, so the node's own dictionary, where the runtime
// offers one for reads, answers as the attribute read would.
Ref node_attr(PyObject* node, PyObject* name) {
  Ref attrs = Ref::borrow(pyext::rt::dict_for_attribute_reads(node));
  if (!attrs) return getattr(node, name);
  PyObject* value = PyDict_GetItemWithError(attrs.get(), name);
  if (value != nullptr) return Ref::borrow(value);
  return PyErr_Occurred() ? nullptr : getattr(node, name);
}

// A node attribute that must hold a plain float.
bool float_attr(PyObject* obj, PyObject* name, double& out) {
  Ref value = node_attr(obj, name);
  if (!value || !PyFloat_CheckExact(value.get())) return false;
  out = PyFloat_AS_DOUBLE(value.get());
  return true;
}

// Copies the tree below `root` (depth first, without native recursion).
Built build_tree(PyObject* root, Features& features, NativeTree& out) {
  struct Pending {
    PyObject* tree;  // borrowed from its parent, which `held` keeps
    std::int32_t parent;
    bool left;
  };
  std::vector<Pending> stack{{root, -1, false}};
  std::vector<Ref> held;
  std::vector<std::int64_t> numbers;
  out.pos.clear();
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (Py_TYPE(item.tree) != reinterpret_cast<PyTypeObject*>(g.tree.cls)) return unsuitable();
    Ref node = getattr(item.tree, n.node);
    if (!node || Py_TYPE(node.get()) != reinterpret_cast<PyTypeObject*>(g.node.cls)) {
      return unsuitable();
    }
    Ref is_leaf = node_attr(node.get(), n.IsLeaf);
    if (!is_leaf || (is_leaf.get() != Py_True && is_leaf.get() != Py_False)) return unsuitable();
    if (out.pos.size() >= kMaxPositions) return unsuitable();
    const auto index = static_cast<std::int32_t>(out.pos.size());
    Pos p;
    p.leaf = is_leaf.get() == Py_True;
    if (item.parent >= 0) {
      Pos& parent = out.pos[static_cast<std::size_t>(item.parent)];
      (item.left ? parent.left : parent.right) = index;
      p.level = parent.level + 1;
    } else {
      out.root_node = node.get();
    }
    if (!float_attr(node.get(), n.Cover, p.cover)) return unsuitable();
    if (p.leaf) {
      if (!float_attr(node.get(), n.LeafValue, p.leaf_value)) return unsuitable();
      out.pos.push_back(p);
      held.push_back(std::move(node));
      continue;
    }
    if (!float_attr(node.get(), n.Gain, p.gain)) return unsuitable();
    Ref number = node_attr(node.get(), n.Number);
    if (!number || !any_int64(number.get(), p.number)) return unsuitable();
    numbers.push_back(p.number);
    Ref feature = node_attr(node.get(), n.Feature);
    if (!feature || !PyUnicode_CheckExact(feature.get())) return unsuitable();
    if (!features.id(feature.get(), p.feature)) return Built::Error;
    p.memo_base = out.memo_size;
    out.memo_size += p.level + 1;
    if (out.memo_size > kMaxMemo) return unsuitable();
    Ref left = getattr(item.tree, n.left);
    Ref right = getattr(item.tree, n.right);
    if (!left || !right) return unsuitable();
    out.pos.push_back(p);
    stack.push_back({right.get(), index, false});
    stack.push_back({left.get(), index, true});
    held.push_back(std::move(node));
    held.push_back(std::move(left));
    held.push_back(std::move(right));
  }
  // Chains are told apart by their node numbers, which must then be unique.
  std::sort(numbers.begin(), numbers.end());
  if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end()) return unsuitable();
  return Built::Ok;
}

void rank_features(NativeTree& tree, const Features& features) {
  for (Pos& p : tree.pos) {
    if (!p.leaf) p.feature = features.rank_of(p.feature);
  }
}

// One interaction while it is collected natively.
struct Rec {
  std::uint64_t hash = 0;     // of the name, as Table::hash gives it
  std::uint32_t name_at = 0;  // into Table::names_
  std::uint32_t name_len = 0;
  double gain = 0.0;
  double cover = 0.0;
  double values_left = 0.0;
  double covers_left = 0.0;
  double values_right = 0.0;
  double covers_right = 0.0;
  bool has_leaf_statistics = false;
};

// Interactions keyed by name (a sorted list of feature ranks), in the order
// in which their names were first met.
class Table {
 public:
  static std::uint64_t hash(const std::uint32_t* name, std::uint32_t len) {
    std::uint64_t h = 1469598103934665603ULL ^ len;
    for (std::uint32_t i = 0; i < len; ++i) {
      h ^= name[i] + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 1099511628211ULL;
    }
    return h ^ (h >> 29);
  }

  // The record's index, or -1.
  std::int32_t find(const std::uint32_t* name, std::uint32_t len, std::uint64_t h) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::int32_t at = slots_[i];
      if (at < 0) return -1;
      const Rec& r = recs_[static_cast<std::size_t>(at)];
      if (r.hash == h && r.name_len == len && same_name(name, names_.data() + r.name_at, len)) {
        return at;
      }
    }
  }

  Rec& add(const std::uint32_t* name, std::uint32_t len, std::uint64_t h, const Rec& init) {
    if ((recs_.size() + 1) * 2 > slots_.size()) grow();
    Rec r = init;
    r.hash = h;
    r.name_at = static_cast<std::uint32_t>(names_.size());
    r.name_len = len;
    names_.insert(names_.end(), name, name + len);
    const auto index = static_cast<std::int32_t>(recs_.size());
    recs_.push_back(r);
    place(index, h);
    return recs_.back();
  }

  Rec& at(std::int32_t i) { return recs_[static_cast<std::size_t>(i)]; }
  const std::vector<Rec>& records() const { return recs_; }
  const std::uint32_t* name(const Rec& r) const { return names_.data() + r.name_at; }

  void clear() {
    recs_.clear();
    names_.clear();
    std::fill(slots_.begin(), slots_.end(), -1);
  }

 private:
  void place(std::int32_t index, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = index;
  }

  void grow() {
    slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), -1);
    for (std::size_t i = 0; i < recs_.size(); ++i) {
      place(static_cast<std::int32_t>(i), recs_[i].hash);
    }
  }

  // Names are short: a plain loop beats a call to memcmp.
  static bool same_name(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::vector<Rec> recs_;
  std::vector<std::uint32_t> names_;
  std::vector<std::int32_t> slots_;
};

struct Limits {
  std::int64_t max_deepening = 0;
  std::int64_t max_interaction_depth = 0;
};

// The steps of collect_feature_interaction on a native tree.
class Walk {
 public:
  Walk(const NativeTree& tree, const Limits& limits, Table& table)
      : pos_(tree.pos), limits_(limits), table_(table), memo_(tree.memo_size, 0) {}

  // The top call; `returns_result` tells whether it hands back the result
  // (else None). False with an error set when the nesting gets too deep.
  bool run(double gain, double cover, std::int64_t depth, std::int64_t deepening,
           bool& returns_result) {
    names_.clear();
    bool early = false;
    const bool done = visit(0, 0, 0, 0, gain, cover, depth, deepening, early);
    levels_.clear();
    if (!done) return false;
    returns_result = early || (depth == 0 && deepening == 0);
    return true;
  }

 private:
  // The nesting is checked once per level, when the walk first gets there:
  // every call of one level sits equally deep in the native stack, and no
  // runtime code runs during the walk, so a level that passed once passes
  // again. The levels stay entered until the walk ends.
  bool enter_level(std::size_t level) {
    if (level < levels_.size()) return true;
    auto guard = std::make_unique<RecursionGuard>(kWalkWhere);
    if (!guard->ok()) return false;
    levels_.push_back(std::move(guard));
    return true;
  }

  std::uint32_t* name_at(std::size_t level, std::size_t len) {
    if (names_.size() <= level) names_.resize(level + 1);
    names_[level].resize(len);
    return names_[level].data();
  }

  // Visits position `p`, whose chain starts at `start`; the chain before `p`
  // has the name stored for call level `level - 1` (of length `prev_len`).
  // `early` tells whether this call stopped before its end.
  bool visit(std::int32_t p, std::int32_t start, std::size_t level, std::uint32_t prev_len,
             double gain, double cover, std::int64_t depth, std::int64_t deepening, bool& early) {
    if (!enter_level(level)) return false;
    const Pos& here = pos_[static_cast<std::size_t>(p)];
    if (here.leaf) {
      early = true;
      return true;
    }
    gain = gain + here.gain;
    cover = cover + here.cover;
    const std::uint32_t len = prev_len + 1;
    std::uint32_t* name = name_at(level, len);
    {
      const std::uint32_t* prev = level > 0 && prev_len > 0 ? names_[level - 1].data() : nullptr;
      const std::uint32_t* cut =
          prev ? std::upper_bound(prev, prev + prev_len, here.feature) : prev;
      const std::size_t before = prev ? static_cast<std::size_t>(cut - prev) : 0;
      if (prev) std::copy(prev, cut, name);
      name[before] = here.feature;
      if (prev) std::copy(cut, prev + prev_len, name + before + 1);
    }

    if (depth < limits_.max_deepening || limits_.max_deepening < 0) {
      if (!descend(here.left, here.left, level + 1, 0, 0.0, 0.0, depth + 1, deepening + 1) ||
          !descend(here.right, here.right, level + 1, 0, 0.0, 0.0, depth + 1, deepening + 1)) {
        return false;
      }
      name = names_[level].data();  // the deeper calls may have moved the buffers
    }

    const std::size_t memo_index =
        here.memo_base + (here.level - pos_[static_cast<std::size_t>(start)].level);
    const std::uint64_t h = Table::hash(name, len);
    std::int32_t stored = table_.find(name, len, h);
    if (stored < 0) {
      Rec fresh;
      fresh.gain = gain;
      fresh.cover = cover;
      table_.add(name, len, h, fresh);
      stored = table_.find(name, len, h);
      memo_[memo_index] = 1;
    } else {
      if (memo_[memo_index]) {
        early = true;
        return true;
      }
      memo_[memo_index] = 1;
      Rec& r = table_.at(stored);
      r.gain = r.gain + gain;
      r.cover = r.cover + cover;
    }

    if (static_cast<std::int64_t>(len) - 1 == limits_.max_interaction_depth) {
      early = true;
      return true;
    }

    if (deepening == 0) {
      Rec& r = table_.at(stored);
      const Pos& left = pos_[static_cast<std::size_t>(here.left)];
      const Pos& right = pos_[static_cast<std::size_t>(here.right)];
      if (left.leaf) {
        r.values_left = r.values_left + left.leaf_value;
        r.covers_left = r.covers_left + left.cover;
        r.has_leaf_statistics = true;
      }
      if (right.leaf) {
        r.values_right = r.values_right + right.leaf_value;
        r.covers_right = r.covers_right + right.cover;
        r.has_leaf_statistics = true;
      }
    }

    return descend(here.left, start, level + 1, len, gain, cover, depth + 1, deepening) &&
           descend(here.right, start, level + 1, len, gain, cover, depth + 1, deepening);
  }

  // A nested call, whose early end does not matter to its caller; at a leaf
  // it would return at once, so it is not made.
  bool descend(std::int32_t p, std::int32_t start, std::size_t level, std::uint32_t prev_len,
               double gain, double cover, std::int64_t depth, std::int64_t deepening) {
    if (pos_[static_cast<std::size_t>(p)].leaf) return true;
    bool ignored = false;
    return visit(p, start, level, prev_len, gain, cover, depth, deepening, ignored);
  }

  const std::vector<Pos>& pos_;
  const Limits& limits_;
  Table& table_;
  std::vector<std::uint8_t> memo_;
  std::vector<std::vector<std::uint32_t>> names_;
  std::vector<std::unique_ptr<RecursionGuard>> levels_;
};

// The module's names and classes as made, so that the native walk behaves
// as the generic one would.
bool module_unchanged() {
  Ref walk = global(n.collect_feature_interaction);
  Ref interactions = global(n.FeatureInteractions);
  Ref interaction = global(n.FeatureInteraction);
  Ref histogram = global(n.SplitValueHistogram);
  PyErr_Clear();
  return walk.get() == g.walk_op && pristine(interactions.get(), g.interactions) &&
         pristine(interaction.get(), g.interaction) && pristine(histogram.get(), g.histogram) &&
         pristine(g.tree.cls, g.tree) && pristine(g.node.cls, g.node);
}

// The starting values of a top call, when the native walk can take them.
struct Start {
  double gain = 0.0;
  double cover = 0.0;
  std::int64_t depth = 0;
  std::int64_t deepening = 0;
  Limits limits;
};

bool plain_start(PyObject* const* params, Start& s) {
  double unused = 0.0;
  return params[kPathMemo] == Py_None && params[kResult] == Py_None &&
         PyList_CheckExact(params[kChain]) && PyList_GET_SIZE(params[kChain]) == 0 &&
         plain_number(params[kGain], s.gain) && plain_number(params[kCover], s.cover) &&
         plain_number(params[kProbability], unused) && small_whole(params[kDepth], s.depth, true) &&
         small_whole(params[kDeepening], s.deepening, false) &&
         any_int64(params[kMaxDeepening], s.limits.max_deepening) &&
         any_int64(params[kMaxInteractionDepth], s.limits.max_interaction_depth);
}

// A float of the value; the shared 0.0 when the value is +0.0, as the sums
// that stay at the constructor's 0.0 do.
Ref float_or_zero(double value) {
  if (value == 0.0 && !std::signbit(value)) return Ref::borrow(g.float_zero);
  return Ref::steal(PyFloat_FromDouble(value));
}

// A FeatureInteractions holding the table's records, in order.
Ref to_python(const Table& table, const Features& features) {
  Ref result = make_interactions(static_cast<Py_ssize_t>(table.records().size()));
  if (!result) return nullptr;
  Ref mapping = getattr(result.get(), n.interactions);
  if (!mapping) return nullptr;
  for (const Rec& r : table.records()) {
    Ref name = Ref::steal(PyTuple_New(r.name_len));
    if (!name) return nullptr;
    const std::uint32_t* ranks = table.name(r);
    for (std::uint32_t i = 0; i < r.name_len; ++i) {
      PyTuple_SET_ITEM(name.get(), i, Py_NewRef(features.text(ranks[i])));
    }
    // A tuple of exact texts can take part in no cycle: the collector would
    // stop tracking it at its first pass, as it does for such tuples.
    PyObject_GC_UnTrack(name.get());
    Ref fi = new_instance(g.interaction.cls);
    Ref histogram = make_histogram();
    Ref depth = Ref::steal(PyLong_FromLong(static_cast<long>(r.name_len) - 1));
    Ref gain = Ref::steal(PyFloat_FromDouble(r.gain));
    Ref cover = Ref::steal(PyFloat_FromDouble(r.cover));
    Ref values_left = float_or_zero(r.values_left);
    Ref covers_left = float_or_zero(r.covers_left);
    Ref values_right = float_or_zero(r.values_right);
    Ref covers_right = float_or_zero(r.covers_right);
    if (!fi || !histogram || !depth || !gain || !cover || !values_left || !covers_left ||
        !values_right || !covers_right) {
      return nullptr;
    }
    // The slots in their declared order, as the constructor and the walk set them.
    fill_slots(fi.get(), g.interaction,
               {histogram.release(), Py_NewRef(name.get()), depth.release(), gain.release(),
                cover.release(), Py_NewRef(r.has_leaf_statistics ? Py_True : Py_False),
                values_left.release(), covers_left.release(), values_right.release(),
                covers_right.release()});
    if (PyDict_SetItem(mapping.get(), name.get(), fi.get()) < 0) return nullptr;
  }
  return result;
}

// The native top call. Null with no error set: the generic walk must run.
Ref walk_native(PyObject* const* params) {
  Start start;
  if (!plain_start(params, start) || !module_unchanged()) return nullptr;
  CollectorPause pause;
  Features features;
  if (!features.ok()) return nullptr;
  NativeTree tree;
  const Built built = build_tree(params[kTree], features, tree);
  if (built != Built::Ok) return nullptr;
  features.rank();
  rank_features(tree, features);
  const Pos& root = tree.pos.front();
  if (!root.leaf && PyList_Append(params[kChain], tree.root_node) < 0) return nullptr;
  Table table;
  bool returns_result = true;
  if (!root.leaf) {
    Walk walk(tree, start.limits, table);
    if (!walk.run(start.gain, start.cover, start.depth, start.deepening, returns_result)) {
      return nullptr;
    }
  }
  Ref result = to_python(table, features);
  if (!result) return nullptr;
  return returns_result ? result : Ref::borrow(Py_None);
}

// ===========================================================================
// The batch job.

// The job's named arguments as the driver gives them: exactly the ten
// per-tree parameters besides the tree and its index.
bool driver_keywords(PyObject* kwargs, PyObject* (&values)[kWalkParams]) {
  if (!PyDict_CheckExact(kwargs) || PyDict_GET_SIZE(kwargs) != kWalkParams - 2) return false;
  for (int i = 2; i < kWalkParams; ++i) {
    Ref name = pyext::interned(kWalkParamNames[i]);
    if (!name) return false;
    values[i] = PyDict_GetItem(kwargs, name.get());
    if (values[i] == nullptr) return false;
  }
  return true;
}

// Walks every tree of the batch natively and merges as FeatureInteractions.merge
// would: new names appended with their record, known names adding gain and
// cover. Null with no error set: the generic job must run.
Ref batch_native(PyObject* trees, PyObject* indices, PyObject* kwargs) {
  PyObject* values[kWalkParams] = {};
  if (!PyList_CheckExact(trees) || !PyList_CheckExact(indices) ||
      !driver_keywords(kwargs, values)) {
    return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(indices);
  Start start;
  values[kTree] = Py_None;
  values[kTreeIdx] = Py_None;
  if (count < 1 || PyList_GET_SIZE(trees) < count || !plain_start(values, start) ||
      start.depth != 0 || start.deepening != 0 || !module_unchanged()) {
    return nullptr;
  }
  CollectorPause pause;
  Features features;
  if (!features.ok()) return nullptr;
  std::vector<NativeTree> native(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (build_tree(PyList_GET_ITEM(trees, i), features, native[i]) != Built::Ok) return nullptr;
  }
  features.rank();
  Table batch;
  Table per_tree;
  for (NativeTree& tree : native) {
    rank_features(tree, features);
    if (tree.pos.front().leaf) continue;
    per_tree.clear();
    Walk walk(tree, start.limits, per_tree);
    bool returns_result = true;
    if (!walk.run(start.gain, start.cover, 0, 0, returns_result)) return nullptr;
    for (const Rec& r : per_tree.records()) {
      const std::uint32_t* name = per_tree.name(r);
      const std::uint64_t h = r.hash;
      const std::int32_t known = batch.find(name, r.name_len, h);
      if (known < 0) {
        batch.add(name, r.name_len, h, r);
      } else {
        Rec& mine = batch.at(known);
        mine.gain = mine.gain + r.gain;
        mine.cover = mine.cover + r.cover;
      }
    }
  }
  return to_python(batch, features);
}

// collect_feature_interaction(tree=..., tree_idx=..., **kwargs) with a fresh
// copy of the given chain.
Ref collect_one(PyObject* trees, PyObject* indices, Py_ssize_t i, PyObject* kwargs) {
  Ref call_kwargs = Ref::steal(PyDict_Copy(kwargs));
  if (!call_kwargs) return nullptr;
  PyObject* chain = PyDict_GetItemWithError(kwargs, n.currentInteraction);
  if (!chain) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, n.currentInteraction);
    return nullptr;
  }
  Ref copy = Ref::steal(PySequence_List(chain));
  if (!copy || PyDict_SetItem(call_kwargs.get(), n.currentInteraction, copy.get()) < 0) {
    return nullptr;
  }
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  Ref tree = index ? Ref::steal(PyObject_GetItem(trees, index.get())) : nullptr;
  Ref tree_idx = tree ? Ref::steal(PyObject_GetItem(indices, index.get())) : nullptr;
  if (!tree_idx) return nullptr;
  Ref walk = global(n.collect_feature_interaction);
  if (!walk) return nullptr;
  for (PyObject* taken : {n.tree, n.tree_idx}) {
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
  if (!all || PyDict_SetItem(all.get(), n.tree, tree.get()) < 0 ||
      PyDict_SetItem(all.get(), n.tree_idx, tree_idx.get()) < 0 ||
      PyDict_Update(all.get(), call_kwargs.get()) < 0) {
    return nullptr;
  }
  return Ref::steal(PyObject_Call(walk.get(), g.empty_tuple, all.get()));
}

Ref batch_generic(PyObject* trees, PyObject* indices, PyObject* kwargs) {
  Ref result = collect_one(trees, indices, 0, kwargs);
  if (!result) return nullptr;
  const Py_ssize_t count = PyObject_Size(indices);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 1; i < count; ++i) {
    Ref merge = getattr(result.get(), n.merge);
    if (!merge) return nullptr;
    Ref part = collect_one(trees, indices, i, kwargs);
    if (!part || !Ref::steal(PyObject_CallOneArg(merge.get(), part.get()))) return nullptr;
  }
  return result;
}

}  // namespace

PyObject* collect_feature_interaction(Operation*, PyObject* const* params) {
  Ref fast = walk_native(params);
  if (fast || PyErr_Occurred()) return fast.release();
  return walk_generic(params).release();
}

PyObject* collect_feature_interactions(Operation*, PyObject* const* params) {
  PyObject* kwargs = params[3];
  Ref load = global(n.load_obj);
  if (!load) return nullptr;
  Ref trees = Ref::steal(PyObject_CallOneArg(load.get(), params[0]));
  if (!trees) return nullptr;
  Ref result = batch_native(trees.get(), params[1], kwargs);
  if (!result) {
    if (PyErr_Occurred()) return nullptr;
    result = batch_generic(trees.get(), params[1], kwargs);
    if (!result) return nullptr;
  }
  Ref save = global(n.save_obj);
  Ref holder = Ref::steal(PyList_New(1));
  if (!save || !holder) return nullptr;
  PyList_SET_ITEM(holder.get(), 0, Py_NewRef(result.get()));
  PyObject* args[] = {holder.get(), params[2]};
  if (!Ref::steal(PyObject_Vectorcall(save.get(), args, 2, nullptr))) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace sylvane
