// The chronex_rule module: start-up, the import of `CXtoken` and the creation
// of the four rule classes.
#include "module.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rules.hpp"

using pyext::Ref;

namespace {

constexpr const char kSourceFile[] = "quorlith/chronex_rule/module.cpp";
constexpr int kImportLine = 3;
constexpr int kFirstClassLine = 6;
constexpr int kLinesPerClass = 40;
constexpr int kInitOffset = 7;
constexpr int kApplyOffset = 25;

constexpr const char kModuleDoc[] = "Contains CXrule classes for Chronex package.";
constexpr const char kApplyDoc[] =
    "Applies the rule to the provided CXoptions object by affecting token possibility scores.";
// The entries that end every constructor's documentation text.
constexpr const char kScoreEntriesDoc[] =
    "        :param posscore: (optional) Increment the score of possibilities\n"
    "            matching the \"Positive reinforcement\" condition by this much.\n"
    "            Defaults to 0.\n"
    "        :param negscore: (optional) Increment the score of possibilities\n"
    "            matching the \"Negative reinforcement\" condition by this much.\n"
    "            Defaults to 0.\n"
    "        ";

using RuleGetter = const chronex::RuleSpec& (*)();
// The classes are created in this order, and `g_plans` and the line numbers use the same index.
constexpr RuleGetter kCreationOrder[] = {
    chronex::delimiter_rule,
    chronex::likely_range_rule,
    chronex::pattern_rule,
    chronex::mut_exclusion_rule,
};
constexpr std::size_t kRuleCount = std::size(kCreationOrder);
// This caps a rule's parameters: `prepare_plan` rejects a spec with more, and every per-parameter
// array below has this size.
constexpr std::size_t kMaxParams = 5;

// The constructor's attributes: `posscore` and `negscore` first, then the
// other parameters in their order; each with its parameter's index.
struct InitPlan {
  std::size_t count = 0;
  std::array<PyObject*, kMaxParams> attrs{};
  std::array<std::size_t, kMaxParams> param_index{};
};

// Each plan has static storage because `rule_init` reads it through `op->context` for as long as
// the class lives. A filled plan is also kept across start-up attempts.
InitPlan g_plans[kRuleCount];
PyObject* g_module = nullptr;

PyModuleDef g_def = pyext::module_def("chronex_rule", kModuleDoc);

// `params[0]` is `self`, and parameter j of the spec arrives at `params[1 + j]`. The plan maps
// each attribute to its parameter's index.
PyObject* rule_init(pyext::Operation* op, PyObject* const* params) {
  const InitPlan& plan = *static_cast<const InitPlan*>(op->context);
  PyObject* self = params[0];
  // The values may be borrowed from the caller's keyword mapping, which a
  // subclass's __setattr__ can empty: hold them all before the first store.
  Ref values[kMaxParams];
  // All values are held first, so a store that runs caller code cannot free a value that has not
  // yet been stored.
  for (std::size_t i = 0; i < plan.count; ++i) {
    values[i] = Ref::borrow(params[1 + plan.param_index[i]]);
  }
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (PyObject_SetAttr(self, plan.attrs[i], values[i].get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// This puts `posscore` and `negscore` first, then the rest in spec order. For {"directives",
// "likelyrange", "posscore", "negscore"}, `order` becomes {2, 3, 0, 1}.
bool prepare_plan(InitPlan& plan, const chronex::RuleSpec& spec) {
  if (plan.count != 0) return true;  // prepared by an earlier start-up attempt
  // This is checked before any write to `order`, which holds kMaxParams places.
  if (spec.params.size() > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "too many parameters for rule %s", spec.name);
    return false;
  }
  const std::string_view scores[] = {"posscore", "negscore"};
  std::size_t order[kMaxParams];
  std::size_t n = 0;
  for (std::string_view score : scores) {
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
      if (spec.params[i] == score) order[n++] = i;
    }
  }
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const std::string_view name = spec.params[i];
    if (name != scores[0] && name != scores[1]) order[n++] = i;
  }
  // `count` is set only after every name has been interned. After a failure the plan still reads
  // as unprepared, so the next attempt comes back here.
  for (std::size_t k = 0; k < n; ++k) {
    plan.param_index[k] = order[k];
    // A name made by an earlier, failed attempt is reused.
    if (plan.attrs[k] != nullptr) continue;
    plan.attrs[k] = pyext::interned(spec.params[order[k]]).release();
    if (plan.attrs[k] == nullptr) return false;
  }
  plan.count = n;
  return true;
}

Ref make_defaults(const chronex::RuleSpec& spec) {
  // The tuple gets one int per entry of `spec.defaults`. If a conversion fails, returning null
  // drops the partly filled tuple along with the items already set.
  Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.defaults.size())));
  if (!defaults) return nullptr;
  for (std::size_t i = 0; i < spec.defaults.size(); ++i) {
    PyObject* value = PyLong_FromLong(spec.defaults[i]);
    if (value == nullptr) return nullptr;
    PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), value);
  }
  return defaults;
}

// One operation of a rule class; `defaults` and `context` may be null.
struct OpText {
  const char* name;
  PyObject* doc;
  PyObject* code;
  PyObject* defaults;
  pyext::OpImpl impl;
  const void* context;
  bool vectorcall;
};

bool add_operation(pyext::ClassBuilder& builder, pyext::ModuleStartup& startup,
                   PyObject* class_name, const OpText& text) {
  // Both the operation and the class entry use the interned name. The `Ref` drops this function's
  // own reference when it returns.
  Ref name = pyext::interned(text.name);
  if (!name) return false;
  pyext::OpInit init;
  init.name = name.get();
  init.code = text.code;
  init.doc = text.doc;
  init.defaults = text.defaults;
  init.impl = text.impl;
  init.context = text.context;
  init.vectorcall = text.vectorcall;
  Ref op = startup.make_operation(class_name, init);
  return op && builder.add(name.get(), op.get());
}

// `__init__(self, <params>)`: stores the attributes in the plan's order.
bool add_constructor(pyext::ClassBuilder& builder, pyext::ModuleStartup& startup,
                     PyObject* class_name, const chronex::RuleSpec& spec, const InitPlan& plan,
                     int line) {
  // Every local is a parameter, so `count` is passed both as the argument count and as the
  // variable count. For the likely range rule that is `self` plus four parameters, so 5.
  std::vector<const char*> names{"self"};
  names.insert(names.end(), spec.params.begin(), spec.params.end());
  const int count = static_cast<int>(names.size());
  Ref doc = Ref::steal(PyUnicode_FromFormat("%s%s", spec.init_doc, kScoreEntriesDoc));
  if (!doc) return false;
  // The code object carries the parameter names and the line that `startup.set_line` has just
  // reported.
  Ref code = pyext::make_code(startup.filename(), "__init__", line, count, names.data(), count);
  if (!code) return false;
  Ref defaults = make_defaults(spec);
  if (!defaults) return false;
  // Called through tp_call, so that keys that are not text reach the binder.
  return add_operation(builder, startup, class_name,
                       {"__init__", doc.get(), code.get(), defaults.get(), rule_init, &plan,
                        /*vectorcall=*/false});
}

// `apply(self, options)`.
bool add_apply(pyext::ClassBuilder& builder, pyext::ModuleStartup& startup, PyObject* class_name,
               const chronex::RuleSpec& spec, int line) {
  // Only `self` and `options` are arguments (the 2 below). The spec's locals follow them, for
  // example `toklist_count`, `i` and `tok` for the likely range rule.
  std::vector<const char*> names{"self", "options"};
  names.insert(names.end(), spec.apply_locals.begin(), spec.apply_locals.end());
  Ref doc = Ref::steal(PyUnicode_FromString(kApplyDoc));
  if (!doc) return false;
  Ref code = pyext::make_code(startup.filename(), "apply", line, 2, names.data(),
                              static_cast<int>(names.size()));
  if (!code) return false;
  // Null defaults and a null context: `apply` takes no optional arguments, and the rule's function
  // needs no plan.
  return add_operation(builder, startup, class_name,
                       {"apply", doc.get(), code.get(), nullptr, spec.apply, nullptr,
                        /*vectorcall=*/true});
}

bool create_rule(pyext::ModuleStartup& startup, std::size_t index) {
  const chronex::RuleSpec& spec = kCreationOrder[index]();
  InitPlan& plan = g_plans[index];
  // The reported line moves to each part as it is built, so that a failure points there. It
  // returns to the class line before the class is finished and bound.
  const int line = kFirstClassLine + static_cast<int>(index) * kLinesPerClass;
  startup.set_line(line);
  // The plan is prepared first because the constructor's operation keeps its address as its
  // context.
  if (!prepare_plan(plan, spec)) return false;
  Ref name = pyext::interned(spec.name);
  if (!name) return false;
  Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
  if (!doc) return false;
  pyext::ClassBuilder builder(name.get(), startup.name(), doc.get());
  if (!builder.ok()) return false;
  startup.set_line(line + kInitOffset);
  if (!add_constructor(builder, startup, name.get(), spec, plan, line + kInitOffset)) {
    return false;
  }
  startup.set_line(line + kApplyOffset);
  if (!add_apply(builder, startup, name.get(), spec, line + kApplyOffset)) return false;
  startup.set_line(line);
  Ref cls = builder.finish();
  return cls && startup.bind(name.get(), cls.get());
}

// from .chronex_token import CXtoken
bool import_token_class(pyext::ModuleStartup& startup) {
  startup.set_line(kImportLine);
  // The import asks only for `CXtoken`, the same name it then takes from the sibling module and
  // binds.
  Ref fromlist = Ref::steal(PyTuple_Pack(1, chronex::g_names.cxtoken));
  if (!fromlist) return false;
  Ref sibling = startup.import_relative("chronex_token", fromlist.get());
  if (!sibling) return false;
  Ref cls = pyext::ModuleStartup::import_name(sibling.get(), chronex::g_names.cxtoken);
  return cls && startup.bind(chronex::g_names.cxtoken, cls.get());
}

// The names are made first because the import uses `g_names.cxtoken`. The import runs before the
// classes, and any failure ends through `startup.fail()`.
PyObject* start(pyext::ModuleStartup& startup) {
  if (!startup.begin(0)) return startup.fail();
  if (!chronex::make_names(startup.builtins())) return startup.fail();
  if (!import_token_class(startup)) return startup.fail();
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    if (!create_rule(startup, i)) return startup.fail();
  }
  return startup.finish();
}

}  // namespace

PyMODINIT_FUNC PyInit_chronex_rule() {
  // A module already made and stored in `g_module` is returned as it is, so start-up runs only
  // when there is none.
  if (PyObject* existing = pyext::ModuleStartup::existing(&g_module)) return existing;
  pyext::ModuleStartup startup(&g_def, "quorlith.chronex_rule", kSourceFile, &g_module);
  return startup.run(start);
}
