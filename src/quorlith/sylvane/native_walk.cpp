// The native walk of collect_feature_interaction, for one tree and for the
// trees of a batch job.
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
#include <memory>
#include <vector>

#include "runtime.hpp"
#include "walk.hpp"

namespace sylvane {

namespace {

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
    return texts_.push(Ref::borrow(text));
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
  pyext::Handles<Ref> texts_;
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
  Ref root_node;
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

// node.name for a node of the unchanged node class whose attributes are
// plain (pyext::rt::plain_attributes): the class has no descriptor of that
// name, so the node's own dictionary, where the runtime offers one for reads,
// answers as the attribute read would.
Ref node_attr(PyObject* node, PyObject* name) {
  Ref attrs = Ref::borrow(pyext::rt::dict_for_attribute_reads(node));
  if (!attrs) return get_attr(node, name);
  PyObject* value = PyDict_GetItemWithError(attrs.get(), name);
  if (value != nullptr) return Ref::borrow(value);
  return PyErr_Occurred() ? nullptr : get_attr(node, name);
}

// A node attribute that must hold a plain float.
bool float_attr(PyObject* obj, PyObject* name, double& out) {
  Ref value = node_attr(obj, name);
  if (!value || !PyFloat_CheckExact(value.get())) return false;
  out = PyFloat_AS_DOUBLE(value.get());
  return true;
}

// Copies the tree below `root` (depth first, without native recursion). It
// reads only trees and nodes of the unchanged classes whose attributes are
// plain, so no caller code runs meanwhile; any other tree is unsuitable.
Built build_tree(PyObject* root, Features& features, NativeTree& out) {
  struct Pending {
    PyObject* tree;  // borrowed from its parent, which `held` keeps
    std::int32_t parent;
    bool left;
  };
  std::vector<Pending> stack{{root, -1, false}};
  pyext::Handles<Ref> held;
  std::vector<std::int64_t> numbers;
  out.pos.clear();
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (Py_TYPE(item.tree) != reinterpret_cast<PyTypeObject*>(g_state.tree.cls) ||
        !pyext::rt::plain_attributes(item.tree)) {
      return unsuitable();
    }
    Ref node = get_attr(item.tree, g_names.node);
    if (!node || Py_TYPE(node.get()) != reinterpret_cast<PyTypeObject*>(g_state.node.cls) ||
        !pyext::rt::plain_attributes(node.get())) {
      return unsuitable();
    }
    Ref is_leaf = node_attr(node.get(), g_names.IsLeaf);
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
      out.root_node = node;
    }
    if (!float_attr(node.get(), g_names.Cover, p.cover)) return unsuitable();
    if (p.leaf) {
      if (!float_attr(node.get(), g_names.LeafValue, p.leaf_value)) return unsuitable();
      out.pos.push_back(p);
      if (!held.push(std::move(node))) return Built::Error;
      continue;
    }
    if (!float_attr(node.get(), g_names.Gain, p.gain)) return unsuitable();
    Ref number = node_attr(node.get(), g_names.Number);
    if (!number || !any_int64(number.get(), p.number)) return unsuitable();
    numbers.push_back(p.number);
    Ref feature = node_attr(node.get(), g_names.Feature);
    if (!feature || !PyUnicode_CheckExact(feature.get())) return unsuitable();
    if (!features.id(feature.get(), p.feature)) return Built::Error;
    p.memo_base = out.memo_size;
    out.memo_size += p.level + 1;
    if (out.memo_size > kMaxMemo) return unsuitable();
    Ref left = get_attr(item.tree, g_names.left);
    Ref right = get_attr(item.tree, g_names.right);
    if (!left || !right) return unsuitable();
    out.pos.push_back(p);
    stack.push_back({right.get(), index, false});
    stack.push_back({left.get(), index, true});
    if (!held.push(std::move(node)) || !held.push(std::move(left)) ||
        !held.push(std::move(right))) {
      return Built::Error;
    }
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

}  // namespace

bool module_unchanged() {
  // The names are read straight from the namespace, and only while all its
  // keys are exact texts: a key of a caller's would run its __eq__ in a read
  // and could rebind a name already read before the checks below.
  if (!pyext::rt::text_keys_only(g_state.ns)) return false;
  PyObject* walk = PyDict_GetItem(g_state.ns, g_names.collect_feature_interaction);
  PyObject* interactions = PyDict_GetItem(g_state.ns, g_names.FeatureInteractions);
  PyObject* interaction = PyDict_GetItem(g_state.ns, g_names.FeatureInteraction);
  PyObject* histogram = PyDict_GetItem(g_state.ns, g_names.SplitValueHistogram);
  return walk == g_state.walk_op && pristine(interactions, g_state.interactions) &&
         pristine(interaction, g_state.interaction) && pristine(histogram, g_state.histogram) &&
         pristine(g_state.tree.cls, g_state.tree) && pristine(g_state.node.cls, g_state.node);
}

namespace {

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
  if (value == 0.0 && !std::signbit(value)) return Ref::borrow(g_state.float_zero);
  return Ref::steal(PyFloat_FromDouble(value));
}

// A FeatureInteractions holding the table's records, in order. The mapping is
// filled while only this function holds it, so that it is the exact dict
// made here (no caller's mapping or __setitem__ is ever met) and inserting
// its keys, tuples of exact texts, runs no caller code.
Ref to_python(const Table& table, const Features& features) {
  Ref mapping =
      Ref::steal(pyext::rt::presized_dict(static_cast<Py_ssize_t>(table.records().size())));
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
    Ref fi = new_instance(g_state.interaction.cls);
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
    if (!fill_slots(
            fi.get(), g_state.interaction,
            {std::move(histogram), Ref::borrow(name.get()), std::move(depth), std::move(gain),
             std::move(cover), Ref::borrow(r.has_leaf_statistics ? Py_True : Py_False),
             std::move(values_left), std::move(covers_left), std::move(values_right),
             std::move(covers_right)}) ||
        PyDict_SetItem(mapping.get(), name.get(), fi.get()) < 0)
      return nullptr;
  }
  return make_interactions(std::move(mapping));
}

}  // namespace

Ref walk_native(PyObject* const* params) {
  Start start;
  // The module's names are looked up in a namespace a caller may have given
  // keys of its own; the chain is checked again after that.
  if (!plain_start(params, start) || !module_unchanged() || !plain_start(params, start)) {
    return nullptr;
  }
  CollectorPause pause;
  Features features;
  if (!features.ok()) return nullptr;
  NativeTree tree;
  const Built built = build_tree(params[kTree], features, tree);
  if (built != Built::Ok) return nullptr;
  features.rank();
  rank_features(tree, features);
  const Pos& root = tree.pos.front();
  if (!root.leaf && PyList_Append(params[kChain], tree.root_node.get()) < 0) return nullptr;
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

Ref walk_batch_native(const pyext::Handles<Ref>& trees, PyObject* const* values) {
  Start start;
  if (trees.empty() || !plain_start(values, start) || start.depth != 0 || start.deepening != 0) {
    return nullptr;
  }
  CollectorPause pause;
  Features features;
  if (!features.ok()) return nullptr;
  pyext::Handles<NativeTree> native;
  if (!native.grow_to(trees.size())) return nullptr;
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (build_tree(trees[i].get(), features, native[i]) != Built::Ok) return nullptr;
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

}  // namespace sylvane
