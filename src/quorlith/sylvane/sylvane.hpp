// The tree-model feature-interaction module: shared state, names and helpers.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "class_version.hpp"
#include "collector.hpp"
#include "module.hpp"
#include "objects.hpp"
#include "operation.hpp"
#include "packed_classes.hpp"
#include "recursion.hpp"
#include "ref.hpp"

namespace sylvane {

using pyext::Operation;
using pyext::Ref;

// The number of parameters of collect_feature_interaction.
constexpr int kWalkParams = 12;

// A node's attributes in the order its constructor sets them.
namespace node_attr {
// clang-format off: a list of names, several a line
enum Index : int {
  kFeature, kGain, kCover, kNumber, kLeftChild, kRightChild, kLeafValue, kSplitValue, kIsLeaf,
  kCount
};
// clang-format on
}  // namespace node_attr

// Interned texts used by the module, made once per process.
struct Names {
  // clang-format off
#define SYLVANE_NAMES(X) \
  X(Feature) X(Gain) X(Cover) X(Number) X(LeftChild) X(RightChild) X(LeafValue) X(SplitValue) \
  X(IsLeaf) X(left) X(right) X(node) X(_verbosity) X(XgbTrees) X(_treeIndex) X(_maxDeepening) \
  X(_maxInteractionDepth) X(_xgb_feature_interactions) X(nodeRegex) X(leafRegex) X(xgbNodeList) \
  X(SplitValueHistogram) X(Name) X(Depth) X(HasLeafStatistics) X(SumLeafValuesLeft) \
  X(SumLeafCoversLeft) X(SumLeafValuesRight) X(SumLeafCoversRight) X(Count) X(interactions) \
  X(values) X(add_value) X(merge) X(add_tree) X(construct_xgb_tree) X(parse_xgb_tree_node) \
  X(match) X(group) X(pattern) X(flags) X(split) X(strip) X(close) X(append) X(write) X(stdout) \
  X(keys) X(XgbModel) X(XgbTree) X(XgbTreeNode) X(FeatureInteraction) X(FeatureInteractions) \
  X(collect_feature_interaction) X(collect_feature_interactions) X(save_obj) X(load_obj) \
  X(remove) X(small_job_pool) X(print_debug) X(submit_tryget) X(finish) X(cancel) X(cpu_count) \
  X(uuid4) X(path) X(join) X(ceil) X(time) X(sys) X(uuid) X(math) X(os) X(psutil) X(re) \
  X(open) X(print) X(logger) X(shutdown) X(terminate) X(kill) X(function) X(out) X(justcount) \
  X(args) X(kwargs) \
  X(trees_file) X(tree_indices) X(dests_path) X(pathMemo) X(currentInteraction) X(currentGain) \
  X(currentCover) X(pathProbability) X(depth) X(deepening) X(maxDeepening) \
  X(maxInteractionDepth) X(treeFeatureInteractions) X(tree) X(tree_idx) X(__init__) X(compile) \
  X(booster) X(__slots__) X(__slotnames__) X(_merge_step) X(_merged_names) X(_admit_names) X(merge_into) X(unpack) \
  X(_HandlersWatched) X(_RAISED) X(_numbers) X(hold) X(put_back)
  // clang-format on
#define SYLVANE_DECLARE(name) PyObject* name = nullptr;
  SYLVANE_NAMES(SYLVANE_DECLARE)
#undef SYLVANE_DECLARE
};

extern Names g_names;

// One of the module's own classes, with what tells whether it is still as
// the module made it (then calling it, or reading its instances' attributes,
// runs no code of a caller's).
struct ClassInfo {
  PyObject* cls = nullptr;       // strong, for the life of the process
  PyObject* snapshot = nullptr;  // copy of the class namespace as made
  pyext::ClassVersion version;   // the class while unchanged since last checked
  // Where a slotted class keeps each slot in its instances, in slot order.
  static constexpr int kMaxSlots = 10;
  Py_ssize_t slot_offsets[kMaxSlots] = {};
  int slot_count = 0;

  // The place of slot `index` (below slot_count) in an instance of the class.
  PyObject** slot_place(PyObject* obj, int index) const {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + slot_offsets[index]);
  }
};

// The slots of the module's two slotted classes, in their declared order.
// clang-format off: a list of names, several a line
inline constexpr const char* kInteractionSlots[] = {
    "SplitValueHistogram", "Name", "Depth", "Gain", "Cover", "HasLeafStatistics",
    "SumLeafValuesLeft", "SumLeafCoversLeft", "SumLeafValuesRight", "SumLeafCoversRight"};
// clang-format on
inline constexpr const char* kInteractionsSlots[] = {"Count", "interactions"};
static_assert(std::size(kInteractionSlots) <= ClassInfo::kMaxSlots &&
              std::size(kInteractionsSlots) <= ClassInfo::kMaxSlots);

// Where `name` stands among `slots`; no constant at all when it is not there.
template <std::size_t N>
consteval int slot_index(const char* const (&slots)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == slots[i]) return static_cast<int>(i);
  }
  throw "no such slot";
}

// Fills the slots of a new instance of a pristine slotted class, in slot
// order, as the setting of each attribute would (takes the references over).
// `N` must be the class's slot count, which start-up checked against its
// table; anything else is refused (SystemError), the values released.
template <std::size_t N>
bool fill_slots(PyObject* obj, const ClassInfo& ci, Ref (&&values)[N]) {
  if (static_cast<int>(N) != ci.slot_count) {
    PyErr_SetString(PyExc_SystemError, "slot values do not match the class's slots");
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    Py_XSETREF(*ci.slot_place(obj, static_cast<int>(i)), values[i].release());
  }
  return true;
}

struct State {
  PyObject* ns = nullptr;            // the module namespace (module kept alive by start-up)
  PyObject* builtins = nullptr;      // the builtins module found at start-up
  PyObject* builtin_open = nullptr;  // the runtime's own open (io's), None if replaced
  ClassInfo parser, model, node, tree, interaction, interactions, histogram;
  // The classes above that the packed form stores, in its order.
  ClassInfo* packed[pyext::packed::kClassCount] = {};
  PyObject* walk_op = nullptr;   // collect_feature_interaction as created
  PyObject* batch_op = nullptr;  // collect_feature_interactions as created
  PyObject* empty_tuple = nullptr;
  PyObject* minus_one = nullptr;  // integer -1
  PyObject* zero = nullptr;       // integer 0
  PyObject* one = nullptr;        // integer 1
  PyObject* two = nullptr;        // integer 2
  PyObject* float_zero = nullptr;
  PyObject* empty_text = nullptr;
  PyObject* newline = nullptr;    // "\n"
  PyObject* leaf_text = nullptr;  // "leaf"
  PyObject* leaf_pattern = nullptr;
  PyObject* split_pattern = nullptr;
  // Compiled pattern objects known to be exactly the two dump-line patterns;
  // patterns are immutable, so identity with these settles later checks.
  PyObject* known_leaf_re = nullptr;
  PyObject* known_split_re = nullptr;
  PyObject* store_module = nullptr;  // "quorlith.fenwix"
  // The store's record of the exception a caller's signal handler raised
  // last while watched (a list of one), once a collection has watched them.
  PyObject* handler_raised = nullptr;
  // The parameter names of collect_feature_interaction, in order (interned).
  PyObject* walk_param_names[kWalkParams] = {};
  // The node's attribute names, by node_attr::Index.
  PyObject* node_names[node_attr::kCount] = {};
  // The values the node's constructor gives its attributes, by
  // node_attr::Index (atoms the module keeps for the life of the process).
  PyObject* node_defaults[node_attr::kCount] = {};
};

extern State g_state;

constexpr const char kLeafPattern[] = R"((\d+):leaf=(.*),cover=(.*))";
constexpr const char kSplitPattern[] =
    R"((\d+):\[(.*)<(.+)\]\syes=(.*),no=(.*),missing=.*,gain=(.*),cover=(.*))";

// Answers whether `bound` is the very class `ci` that the module made, with
// nothing of it changed since (an identity test: a caller's class of the same
// shape is not pristine).
bool pristine(PyObject* bound, ClassInfo& ci);
// Remembers `cls` as made, with the places of its slots, whose names must be
// exactly `slots` (none: the class has no __slots__).
bool remember_class(ClassInfo& ci, PyObject* cls, const char* const* slots = nullptr,
                    int slot_count = 0);

// The value bound to `name` in the module namespace, else among the
// builtins; NameError when neither has it. Looked up at every use, so that
// callers may rebind the module's names.
Ref global(PyObject* name);

// Whether `found` is still the module's own operation `impl` (not a
// caller's replacement).
inline bool is_own_operation(PyObject* found, pyext::OpImpl impl) {
  return found != nullptr && Py_TYPE(found) == pyext::operation_type() &&
         reinterpret_cast<Operation*>(found)->impl == impl;
}

using pyext::add_attr_from;
using pyext::add_to_attr;
using pyext::attr_at_least;
using pyext::compare_as_operator;
using pyext::get_attr;
using pyext::get_attr_path;
using pyext::truth;

// `a.<name> < b.<name>`, the result of the comparison unchanged: the ordering
// of nodes (by `Number`) and of interactions (by `Name`).
inline PyObject* attr_less_than(PyObject* a, PyObject* b, PyObject* name) {
  Ref mine = get_attr(a, name);
  if (!mine) return nullptr;
  Ref theirs = get_attr(b, name);
  if (!theirs) return nullptr;
  return PyObject_RichCompare(mine.get(), theirs.get(), Py_LT);
}

// Sets the attributes one after another, in the order given; a null value
// means its making failed (the error is set).
bool set_attrs(PyObject* obj, std::initializer_list<std::pair<PyObject*, PyObject*>> items);

// Calls obj.name(*args).
template <typename... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
  return Ref::steal(PyObject_CallMethodObjArgs(obj, name, args..., nullptr));
}

// Keeps deep or cyclic input from overflowing the C stack.
using pyext::RecursionGuard;

using pyext::CollectorPause;

// A new instance of a pristine class, made without running its __init__
// (the caller sets every attribute __init__ would, in the same order).
Ref new_instance(PyObject* cls);

// Builds a fresh tree/records the way their constructors would.
Ref make_tree(PyObject* node, PyObject* left = Py_None, PyObject* right = Py_None);
Ref make_histogram();
// The collection holding `mapping` (a new dict nobody else holds).
Ref make_interactions(Ref mapping);

// Calls `callable(*args, **kwargs)` with the named arguments given as names
// and values side by side (a small, fixed mapping).
Ref call_named(PyObject* callable, PyObject* const* names, PyObject* const* values,
               Py_ssize_t count);

// Operation implementations, by source file.
// model.cpp
PyObject* node_init(Operation*, PyObject* const*);
PyObject* node_lt(Operation*, PyObject* const*);
PyObject* tree_init(Operation*, PyObject* const*);
PyObject* model_init(Operation*, PyObject* const*);
PyObject* model_add_tree(Operation*, PyObject* const*);
// driver.cpp
PyObject* model_get_feature_interactions(Operation*, PyObject* const*);
// parser.cpp
PyObject* parser_init(Operation*, PyObject* const*);
PyObject* parser_construct_xgb_tree(Operation*, PyObject* const*);
PyObject* parser_parse_xgb_tree_node(Operation*, PyObject* const*);
// readers.cpp
PyObject* parser_get_xgb_model_from_file(Operation*, PyObject* const*);
PyObject* parser_get_xgb_model_from_memory(Operation*, PyObject* const*);
// records.cpp
PyObject* interaction_init(Operation*, PyObject* const*);
PyObject* interaction_lt(Operation*, PyObject* const*);
PyObject* interactions_init(Operation*, PyObject* const*);
PyObject* interactions_of_depth(Operation*, PyObject* const*);
PyObject* interactions_with_leaf_statistics(Operation*, PyObject* const*);
PyObject* interactions_merge(Operation*, PyObject* const*);
PyObject* histogram_init(Operation*, PyObject* const*);
PyObject* histogram_add_value(Operation*, PyObject* const*);
PyObject* histogram_merge(Operation*, PyObject* const*);
// walk_generic.cpp
PyObject* collect_feature_interaction(Operation*, PyObject* const*);
// batch.cpp
PyObject* collect_feature_interactions(Operation*, PyObject* const*);

// Names of the parameters of collect_feature_interaction, in order (in
// module.cpp).
extern const char* const kWalkParamNames[kWalkParams];

}  // namespace sylvane
