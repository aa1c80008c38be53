// The kindguard module: configures the type-checking package `vigilon` once
// per process and exports its `typed` decorator and `is_type` test.
#include "module.hpp"

#include "objects.hpp"

using pyext::Ref;

namespace {

constexpr const char kSourceFile[] = "quorlith/kindguard/module.cpp";

// Lines of the module body, as its traceback entries report them.
constexpr int kImportLine = 6;
constexpr int kConfigLine = 10;
constexpr int kTypedLine = 11;
constexpr int kIsTypeLine = 12;
constexpr int kAllLine = 14;

PyObject* g_module = nullptr;

constexpr const char kModuleDoc[] = "\nUtility for checking types at runtime.\n";

PyModuleDef g_def = pyext::module_def("kindguard", kModuleDoc);

// Names of the module body, made once per process.
struct Names {
  PyObject* vigilon = nullptr;
  PyObject* config = nullptr;  // `_tc`
  PyObject* typed = nullptr;
  PyObject* is_type = nullptr;
  PyObject* Config = nullptr;
  PyObject* TypeError = nullptr;
  PyObject* ValueError = nullptr;
} g_names;

bool make_names() {
  const pyext::NameSlot table[] = {
      {&g_names.vigilon, "vigilon"},       {&g_names.config, "_tc"},
      {&g_names.typed, "typed"},           {&g_names.is_type, "is_type"},
      {&g_names.Config, "Config"},         {&g_names.TypeError, "TypeError"},
      {&g_names.ValueError, "ValueError"},
  };
  return pyext::intern_names(table);
}

// The module-level name `name` (else a builtin), looked up at this point: a
// call out of the body may have rebound it.
Ref global(pyext::ModuleStartup& startup, PyObject* name) {
  return pyext::lookup_global(startup.ns(), startup.builtins(), name);
}

// `<holder>.<member>` for the module-level object named `holder`.
Ref global_member(pyext::ModuleStartup& startup, PyObject* holder, PyObject* member) {
  Ref object = global(startup, holder);
  return object ? pyext::get_attr(object.get(), member) : nullptr;
}

PyObject* start(pyext::ModuleStartup& startup) {
  if (!startup.begin(0) || !make_names()) return startup.fail();

  // import vigilon: quorlith.vigilon first, the top-level package on an ImportError.
  startup.set_line(kImportLine);
  Ref vigilon = startup.import("vigilon", nullptr, /*relative_first=*/true);
  if (!vigilon || !startup.bind(g_names.vigilon, vigilon.get())) return startup.fail();

  // _tc = vigilon.Config(soft_exceptions=False, type_error=TypeError, value_error=ValueError)
  startup.set_line(kConfigLine);
  {
    Ref config_class = global_member(startup, g_names.vigilon, g_names.Config);
    if (!config_class) return startup.fail();
    // Read as the body reads them, after `vigilon.Config`: that read (or the
    // import) may have bound either name in the namespace.
    Ref type_error = global(startup, g_names.TypeError);
    if (!type_error) return startup.fail();
    Ref value_error = global(startup, g_names.ValueError);
    if (!value_error) return startup.fail();
    Ref kwargs = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !no_args ||
        PyDict_SetItemString(kwargs.get(), "soft_exceptions", Py_False) < 0 ||
        PyDict_SetItemString(kwargs.get(), "type_error", type_error.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "value_error", value_error.get()) < 0) {
      return startup.fail();
    }
    Ref config = Ref::steal(PyObject_Call(config_class.get(), no_args.get(), kwargs.get()));
    if (!config || !startup.bind(g_names.config, config.get())) return startup.fail();
  }

  // typed = _tc.typed()
  startup.set_line(kTypedLine);
  {
    Ref make_typed = global_member(startup, g_names.config, g_names.typed);
    if (!make_typed) return startup.fail();
    Ref typed = Ref::steal(PyObject_CallNoArgs(make_typed.get()));
    if (!typed || !startup.bind(g_names.typed, typed.get())) return startup.fail();
  }

  // is_type = _tc.is_type
  startup.set_line(kIsTypeLine);
  {
    Ref is_type = global_member(startup, g_names.config, g_names.is_type);
    if (!is_type || !startup.bind(g_names.is_type, is_type.get())) return startup.fail();
  }

  // __all__ = ("typed", "is_type")
  startup.set_line(kAllLine);
  Ref all = Ref::steal(PyTuple_Pack(2, g_names.typed, g_names.is_type));
  if (!all || !startup.bind("__all__", all.get())) return startup.fail();
  return startup.finish();
}

}  // namespace

PyMODINIT_FUNC PyInit_kindguard() {
  if (PyObject* existing = pyext::ModuleStartup::existing(&g_module)) return existing;
  pyext::ModuleStartup startup(&g_def, "quorlith.kindguard", kSourceFile, &g_module);
  return startup.run(start);
}
