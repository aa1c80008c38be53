// The sylvane module: start-up, and the creation of its classes and functions.
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "sylvane.hpp"

using pyext::Binding;
using pyext::Ref;

namespace sylvane {

// Same order as the parameters of collect_feature_interaction, which create_all builds from this
// table; make_names interns each entry into the matching index of g_state.walk_param_names.
const char* const kWalkParamNames[kWalkParams] = {
    "tree",
    "tree_idx",
    "pathMemo",
    "currentInteraction",
    "currentGain",
    "currentCover",
    "pathProbability",
    "depth",
    "deepening",
    "maxDeepening",
    "maxInteractionDepth",
    "treeFeatureInteractions",
};

namespace {

// Handed to ModuleStartup in PyInit_sylvane.
constexpr const char kSourceFile[] = "quorlith/sylvane/module.cpp";

// PyInit_sylvane passes this to ModuleStartup and returns what existing finds here before it
// starts again.
PyObject* g_module = nullptr;

PyModuleDef g_def = pyext::module_def("sylvane", nullptr);

// One operation of a class (or a module function when `cls` is null).
struct OpSpec {
  // Interned and used as the code object's name and the key under which the operation is added or
  // bound.
  const char* name;
  pyext::OpImpl impl;
  // Every entry counts toward the code object's argcount.
  std::vector<const char*> params;  // the instance first, for methods
  // Becomes the start-up's current line and the code object's first line.
  int line;
  // Binding::Single is used by operations whose only parameter is self.
  Binding binding = Binding::Params;
  // A constructor is made without vectorcall; every other operation uses it.
  bool constructor = false;
  // A tuple that gives defaults to the trailing parameters; e.g. (0,) with {"self", "verbosity"}
  // makes verbosity 0 when it is left out.
  PyObject* defaults = nullptr;  // borrowed
  // Adds a trailing "kwargs" name and the CO_VARKEYWORDS flag.
  bool var_keywords = false;
};

// Builds a code object that describes the signature and pairs it with the native impl; a null Ref
// means an error is set.
Ref make_op(pyext::ModuleStartup& startup, PyObject* cls, const OpSpec& spec) {
  startup.set_line(spec.line);
  Ref name = pyext::interned(spec.name);
  if (!name) return nullptr;
  // A copy, since the spec is const and kwargs may be appended.
  std::vector<const char*> varnames = spec.params;
  // Counted before kwargs is added: for collect_feature_interactions this gives argcount 3 but 4
  // variable names.
  const int argcount = static_cast<int>(varnames.size());
  if (spec.var_keywords) varnames.push_back("kwargs");
  Ref code =
      pyext::make_code(startup.filename(), spec.name, spec.line, argcount, varnames.data(),
                       static_cast<int>(varnames.size()), spec.var_keywords ? CO_VARKEYWORDS : 0);
  if (!code) return nullptr;
  pyext::OpInit init;
  init.name = name.get();
  init.code = code.get();
  init.defaults = spec.defaults;
  init.binding = spec.binding;
  init.impl = spec.impl;
  init.vectorcall = !spec.constructor;
  init.var_keywords = spec.var_keywords;
  return startup.make_operation(cls, init);
}

// On a failed intern the partly filled tuple is dropped with its Ref and null is returned.
Ref text_tuple(const char* const* texts, std::size_t count) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    Ref item = pyext::interned(texts[i]);
    if (!item) return nullptr;
    // PyTuple_SET_ITEM steals the reference, hence release.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

// Takes the count from the array's own type, so the table and its count cannot disagree.
template <std::size_t N>
Ref text_tuple(const char* const (&texts)[N]) {
  return text_tuple(texts, N);
}

// The __slots__ of a class: its table of names, or none.
struct Slots {
  const char* const* names = nullptr;
  int count = 0;
  // Lets callers write nullptr for a class with no __slots__.
  Slots(std::nullptr_t) {}
  template <std::size_t N>
  Slots(const char* const (&table)[N]) : names(table), count(static_cast<int>(N)) {}
};

// Creates a class from its operations (after an optional `__slots__`), binds
// it in the namespace and remembers it as made.
bool create_class(pyext::ModuleStartup& startup, const char* name, int line, Slots slots,
                  const std::vector<OpSpec>& ops, ClassInfo& info) {
  startup.set_line(line);
  Ref cls_name = pyext::interned(name);
  if (!cls_name) return false;
  pyext::ClassBuilder builder(cls_name.get(), startup.name(), nullptr);
  if (!builder.ok()) return false;
  // __slots__ goes into the class namespace before any operation is added.
  if (slots.names) {
    Ref tuple = text_tuple(slots.names, static_cast<std::size_t>(slots.count));
    if (!tuple || !builder.add(g_names.__slots__, tuple.get())) return false;
  }
  for (const OpSpec& spec : ops) {
    // Each operation is built with this class's name as its owner.
    Ref op = make_op(startup, cls_name.get(), spec);
    Ref key = pyext::interned(spec.name);
    if (!op || !key || !builder.add(key.get(), op.get())) return false;
  }
  // Each make_op moved the line to its own operation, so it is set back to the class line before
  // finishing and binding.
  startup.set_line(line);
  Ref cls = builder.finish();
  if (!cls || !startup.bind(cls_name.get(), cls.get()) ||
      !remember_class(info, cls.get(), slots.names, slots.count)) {
    return false;
  }
  // Only class names that find_class knows (an index below kClassCount) get an entry in
  // g_state.packed.
  if (const std::size_t k = pyext::packed::find_class(name); k < pyext::packed::kClassCount) {
    g_state.packed[k] = &info;
  }
  return true;
}

// Binds a module function and keeps a strong reference to it in *keep; for the walk,
// module_unchanged later checks the bound name against that kept object.
bool create_function(pyext::ModuleStartup& startup, const OpSpec& spec, PyObject** keep) {
  Ref op = make_op(startup, nullptr, spec);
  if (!op || !startup.bind(spec.name, op.get())) return false;
  // Py_XSETREF drops the reference left by an earlier, failed start-up.
  Py_XSETREF(*keep, op.release());
  return true;
}

// The names and constants, made once per process; a start-up that failed
// part way makes them again.
bool make_names() {
  // Set only at the very end, after every step has passed.
  static bool made = false;
  if (made) return true;
// Each name in SYLVANE_NAMES becomes a slot pairing g_names.<name> with the text of its own
// spelling.
#define SYLVANE_NAME_SLOT(name) {&g_names.name, #name},
  const pyext::NameSlot names[] = {SYLVANE_NAMES(SYLVANE_NAME_SLOT)};
#undef SYLVANE_NAME_SLOT
  // Pairs each entry of g_state.walk_param_names with the text at the same index of
  // kWalkParamNames.
  pyext::NameSlot walk_params[kWalkParams] = {};
  for (int i = 0; i < kWalkParams; ++i) {
    walk_params[i] = {&g_state.walk_param_names[i], kWalkParamNames[i]};
  }
  if (!pyext::intern_names(names) || !pyext::intern_names(walk_params)) return false;
  struct Made {
    PyObject** place;
    Ref value;
  };
  // Every value is made before any is stored, so a failure here leaves the globals as they were.
  const Made made_values[] = {
      {&g_state.empty_tuple, Ref::steal(PyTuple_New(0))},
      {&g_state.minus_one, Ref::steal(PyLong_FromLong(-1))},
      {&g_state.zero, Ref::steal(PyLong_FromLong(0))},
      {&g_state.one, Ref::steal(PyLong_FromLong(1))},
      {&g_state.two, Ref::steal(PyLong_FromLong(2))},
      {&g_state.float_zero, Ref::steal(PyFloat_FromDouble(0.0))},
      {&g_state.empty_text, Ref::steal(PyUnicode_New(0, 0))},
      {&g_state.newline, pyext::interned("\n")},
      {&g_state.leaf_text, pyext::interned("leaf")},
      {&g_state.leaf_pattern, Ref::steal(PyUnicode_FromString(kLeafPattern))},
      {&g_state.split_pattern, Ref::steal(PyUnicode_FromString(kSplitPattern))},
      {&g_state.store_module, pyext::interned("quorlith.fenwix")},
  };
  // Any null value fails the whole step before a single global is replaced.
  for (const auto& [place, value] : made_values) {
    if (!value) return false;
  }
  // The array is const, so each global gets its reference through a copy of the Ref; Py_XSETREF
  // drops one left from an earlier attempt.
  for (const auto& [place, value] : made_values) Py_XSETREF(*place, Ref(value).release());
  // A node's attributes and the values its constructor gives them, by
  // node_attr::Index.
  // clang-format off: names and values, a pair a column
  const std::pair<PyObject*, PyObject*> node_attrs[node_attr::kCount] = {
      {g_names.Feature, g_state.empty_text},    {g_names.Gain, g_state.float_zero},
      {g_names.Cover, g_state.float_zero},      {g_names.Number, g_state.minus_one},
      {g_names.LeftChild, Py_None},             {g_names.RightChild, Py_None},
      {g_names.LeafValue, g_state.float_zero},  {g_names.SplitValue, g_state.float_zero},
      {g_names.IsLeaf, Py_False}};
  // clang-format on
  for (int i = 0; i < node_attr::kCount; ++i) {
    // Borrowed pointers to names and values that the globals above keep alive; node_init reads
    // them by index.
    g_state.node_names[i] = node_attrs[i].first;
    g_state.node_defaults[i] = node_attrs[i].second;
  }
  made = true;
  return true;
}

// import sys, uuid, math, os, psutil, re, time (one statement each).
bool import_modules(pyext::ModuleStartup& startup) {
  static constexpr const char* kModules[] = {"sys", "uuid", "math", "os", "psutil", "re", "time"};
  int line = 1;
  for (const char* name : kModules) {
    startup.set_line(line++);
    // An absolute import, bound under its own name in the module namespace.
    Ref module = startup.import(name, nullptr, /*relative_first=*/false);
    if (!module || !startup.bind(name, module.get())) return false;
  }
  return true;
}

// from quorlith.fenwix import save_obj, remove, small_job_pool, load_obj, print_debug
bool import_utilities(pyext::ModuleStartup& startup) {
  // The from-import follows the seven plain imports.
  startup.set_line(8);
  static constexpr const char* kImported[] = {"save_obj", "remove", "small_job_pool", "load_obj",
                                              "print_debug"};
  Ref fromlist = text_tuple(kImported);
  if (!fromlist) return false;
  // With a non-empty fromlist the import hands back quorlith.fenwix itself, from which each name
  // is then read.
  Ref fenwix = startup.import("quorlith.fenwix", fromlist.get(), /*relative_first=*/false);
  if (!fenwix) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
    Ref value = pyext::ModuleStartup::import_name(fenwix.get(), name);
    // A name missing from fenwix stops start-up here.
    if (!value || !startup.bind(name, value.get())) return false;
  }
  return true;
}

// Creates each class and function in the order of its line, each operation carrying its own line.
bool create_all(pyext::ModuleStartup& startup) {
  // (0,) serves as the default for a trailing verbosity; (1,) serves as the default for fScore,
  // the last parameter of FeatureInteraction.__init__.
  Ref zero_default = Ref::steal(PyTuple_Pack(1, g_state.zero));
  Ref one_default = Ref::steal(PyTuple_Pack(1, g_state.one));
  if (!zero_default || !one_default) return false;
  const auto single = Binding::Single;

  if (!create_class(startup, "XgbModelParser", 11, nullptr,
                    {
                        {"__init__",
                         parser_init,
                         {"self", "verbosity"},
                         12,
                         Binding::Params,
                         true,
                         zero_default.get()},
                        {"construct_xgb_tree", parser_construct_xgb_tree, {"self", "tree"}, 17},
                        {"parse_xgb_tree_node", parser_parse_xgb_tree_node, {"self", "line"}, 25},
                        {"get_xgb_model_from_file",
                         parser_get_xgb_model_from_file,
                         {"self", "fileName", "maxTrees"},
                         49},
                        {"get_xgb_model_from_memory",
                         parser_get_xgb_model_from_memory,
                         {"self", "dump", "maxTrees"},
                         85},
                    },
                    g_state.parser)) {
    return false;
  }
  if (!create_class(startup, "XgbModel", 107, nullptr,
                    {
                        {"__init__",
                         model_init,
                         {"self", "verbosity"},
                         108,
                         Binding::Params,
                         true,
                         zero_default.get()},
                        {"add_tree", model_add_tree, {"self", "tree"}, 116},
                        {"get_feature_interactions",
                         model_get_feature_interactions,
                         {"self", "tmp_dir", "maxInteractionDepth", "maxDeepening"},
                         119},
                    },
                    g_state.model)) {
    return false;
  }
  // Three positional parameters plus **kwargs; the function is kept in g_state.batch_op.
  if (!create_function(startup,
                       {"collect_feature_interactions",
                        sylvane::collect_feature_interactions,
                        {"trees_file", "tree_indices", "dests_path"},
                        196,
                        Binding::Params,
                        false,
                        nullptr,
                        true},
                       &g_state.batch_op)) {
    return false;
  }
  // Built from kWalkParamNames so that the parameter order matches g_state.walk_param_names; the
  // function is kept in g_state.walk_op.
  std::vector<const char*> walk_params(kWalkParamNames, kWalkParamNames + kWalkParams);
  if (!create_function(
          startup,
          {"collect_feature_interaction", sylvane::collect_feature_interaction, walk_params, 210},
          &g_state.walk_op)) {
    return false;
  }
  if (!create_class(startup, "XgbTreeNode", 280, nullptr,
                    {
                        {"__init__", node_init, {"self"}, 281, single, true},
                        {"__lt__", node_lt, {"self", "other"}, 292},
                    },
                    g_state.node)) {
    return false;
  }
  if (!create_class(startup, "XgbTree", 296, nullptr,
                    {{"__init__", tree_init, {"self", "node"}, 297, Binding::Params, true}},
                    g_state.tree)) {
    return false;
  }
  // The only classes made with __slots__ are FeatureInteraction and FeatureInteractions.
  if (!create_class(startup, "FeatureInteraction", 303, kInteractionSlots,
                    {
                        {"__init__",
                         interaction_init,
                         {"self", "interaction", "gain", "cover", "pathProbability", "depth",
                          "treeIndex", "fScore"},
                         316,
                         Binding::Params,
                         true,
                         one_default.get()},
                        {"__lt__", interaction_lt, {"self", "other"}, 332},
                    },
                    g_state.interaction)) {
    return false;
  }
  if (!create_class(
          startup, "FeatureInteractions", 336, kInteractionsSlots,
          {
              {"__init__", interactions_init, {"self"}, 339, single, true},
              {"get_feature_interactions_of_depth", interactions_of_depth, {"self", "depth"}, 343},
              {"get_feature_interactions_with_leaf_statistics",
               interactions_with_leaf_statistics,
               {"self"},
               351,
               single},
              {"merge", interactions_merge, {"self", "other"}, 359},
          },
          g_state.interactions)) {
    return false;
  }
  // The last class; its result is the result of create_all.
  return create_class(startup, "SplitValueHistogram", 370, nullptr,
                      {
                          {"__init__", histogram_init, {"self"}, 371, single, true},
                          {"add_value", histogram_add_value, {"self", "splitValue", "count"}, 374},
                          {"merge", histogram_merge, {"self", "histogram"}, 379},
                      },
                      g_state.histogram);
}

// The runtime's own open, from its io module, as the module's own function
// there (a caller may have bound another open in builtins, or in the module,
// before this import); None when there is no such function.
Ref runtime_open() {
  // _io is imported directly, not through a name the namespace or builtins could rebind.
  Ref io = Ref::steal(PyImport_ImportModule("_io"));
  if (!io) return nullptr;
  Ref open = get_attr(io.get(), g_names.open);
  if (!open) return nullptr;
  if (!pyext::rt::is_builtin_function(open.get(), io.get(), "open")) return Ref::borrow(Py_None);
  return open;
}

PyObject* start(pyext::ModuleStartup& startup) {
  if (!startup.begin(0)) return startup.fail();
  if (!make_names()) return startup.fail();
  // The namespace and builtins are kept with references of their own, which replace any from an
  // earlier start-up.
  Py_XSETREF(g_state.ns, Py_NewRef(startup.ns()));
  Py_XSETREF(g_state.builtins, Py_NewRef(startup.builtins()));
  Ref open = runtime_open();
  if (!open) return startup.fail();
  // Holds either _io's own open or None.
  Py_XSETREF(g_state.builtin_open, open.release());
  // The steps run in the order of their statements; the first one that fails ends start-up through
  // fail.
  if (!import_modules(startup) || !import_utilities(startup) || !create_all(startup)) {
    return startup.fail();
  }
  return startup.finish();
}

}  // namespace
}  // namespace sylvane

PyMODINIT_FUNC PyInit_sylvane() {
  // A repeated init returns the module already made and does not run start-up again.
  if (PyObject* existing = pyext::ModuleStartup::existing(&sylvane::g_module)) return existing;
  pyext::ModuleStartup startup(&sylvane::g_def, "quorlith.sylvane", sylvane::kSourceFile,
                               &sylvane::g_module);
  // run calls start with this startup and returns its result.
  return startup.run(sylvane::start);
}
