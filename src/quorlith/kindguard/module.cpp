// The kindguard module: configures the type-checking package `vigilon` once
// per process and exports its `typed` decorator and `is_type` test.
#include "module.hpp"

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

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "kindguard", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Reads `member` from the module-level object named `holder`, looked up at
// this point: a call out of the body may have rebound it.
Ref global_member(pyext::ModuleStartup& startup, PyObject* holder, const char* member) {
  Ref object = pyext::lookup_global(startup.ns(), startup.builtins(), holder);
  if (!object) return nullptr;
  return Ref::steal(PyObject_GetAttrString(object.get(), member));
}

PyObject* start(pyext::ModuleStartup& startup) {
  if (!startup.begin(0)) return startup.fail();
  Ref vigilon_name = pyext::interned("vigilon");
  Ref config_name = pyext::interned("_tc");
  Ref typed_name = pyext::interned("typed");
  Ref is_type_name = pyext::interned("is_type");
  if (!vigilon_name || !config_name || !typed_name || !is_type_name) return startup.fail();
  Ref type_error = startup.builtin("TypeError");
  if (!type_error) return startup.fail();
  Ref value_error = startup.builtin("ValueError");
  if (!value_error) return startup.fail();

  // import vigilon: quorlith.vigilon first, the top-level package on an ImportError.
  startup.set_line(kImportLine);
  Ref vigilon = startup.import("vigilon", nullptr, /*relative_first=*/true);
  if (!vigilon || !startup.bind(vigilon_name.get(), vigilon.get())) return startup.fail();

  // _tc = vigilon.Config(soft_exceptions=False, type_error=TypeError, value_error=ValueError)
  startup.set_line(kConfigLine);
  {
    Ref config_class = global_member(startup, vigilon_name.get(), "Config");
    if (!config_class) return startup.fail();
    Ref kwargs = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !no_args ||
        PyDict_SetItemString(kwargs.get(), "soft_exceptions", Py_False) < 0 ||
        PyDict_SetItemString(kwargs.get(), "type_error", type_error.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "value_error", value_error.get()) < 0) {
      return startup.fail();
    }
    Ref config = Ref::steal(PyObject_Call(config_class.get(), no_args.get(), kwargs.get()));
    if (!config || !startup.bind(config_name.get(), config.get())) return startup.fail();
  }

  // typed = _tc.typed()
  startup.set_line(kTypedLine);
  {
    Ref make_typed = global_member(startup, config_name.get(), "typed");
    if (!make_typed) return startup.fail();
    Ref typed = Ref::steal(PyObject_CallNoArgs(make_typed.get()));
    if (!typed || !startup.bind(typed_name.get(), typed.get())) return startup.fail();
  }

  // is_type = _tc.is_type
  startup.set_line(kIsTypeLine);
  {
    Ref is_type = global_member(startup, config_name.get(), "is_type");
    if (!is_type || !startup.bind(is_type_name.get(), is_type.get())) return startup.fail();
  }

  // __all__ = ("typed", "is_type")
  startup.set_line(kAllLine);
  Ref all = Ref::steal(PyTuple_Pack(2, typed_name.get(), is_type_name.get()));
  if (!all || !startup.bind("__all__", all.get())) return startup.fail();
  return startup.finish();
}

}  // namespace

PyMODINIT_FUNC PyInit_kindguard() {
  if (PyObject* existing = pyext::ModuleStartup::existing(&g_module)) return existing;
  pyext::ModuleStartup startup(&g_def, "quorlith.kindguard", kSourceFile, &g_module);
  return start(startup);
}
