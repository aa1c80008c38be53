/*
 * Runs the start-up of a single-phase module and builds classes by calling `type`. `begin` checks
 * the interpreter's major.minor version, creates the module, keeps its namespace, interned name
 * and filename, and registers the module in sys.modules only when the name is absent. The module's
 * own steps then bind names, import modules and make operations against that namespace, and end
 * with `finish`, which keeps a reference in the slot, or `fail`, which adds a traceback entry and
 * removes the registration `begin` made. `ClassBuilder` fills a namespace dictionary and calls
 * `type` with no bases.
 */
#include "module.hpp"

#include <cstdio>
#include <utility>

#include "runtime.hpp"

namespace pyext {

Ref interned(const char* text) {
  Ref s = Ref::steal(PyUnicode_InternFromString(text));
  // Hashing here stores the hash in the string; a failed hash drops the string and returns null
  // with the error set.
  if (s && PyObject_Hash(s.get()) == -1) return nullptr;
  return s;
}

Ref bare_instance(PyTypeObject* type) {
  // As object.__new__, but without the empty inline attribute values that
  // the dictionary given next replaces.
  return Ref::steal(type->tp_alloc(type, 0));
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found) return Ref::borrow(found);
  // PyDict_GetItemWithError returns null both when the key is absent and on failure, so the
  // pending error tells the two apart.
  if (PyErr_Occurred()) return nullptr;
  Ref value = Ref::steal(PyObject_GetAttr(builtins, name));
  // Only a missing attribute becomes NameError; any other error from the builtins lookup passes on
  // unchanged.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

ModuleStartup::ModuleStartup(PyModuleDef* def, const char* full_name, const char* source_file,
                             PyObject** slot)
    : def_(def), full_name_(full_name), source_file_(source_file), slot_(slot) {}

namespace {

// The version warning when the running interpreter is another major.minor than
// the one the module was built for.
bool check_version(const char* full_name) {
  const char* running = Py_GetVersion();
  int major = 0;
  int minor = 0;
  // Reads the leading "major.minor" of the version text: "3.12.1 (...)" gives 3 and 12; if parsing
  // fails, both stay 0 and the warning reports "0.0".
  if (std::sscanf(running, "%d.%d", &major, &minor) == 2 && major == PY_MAJOR_VERSION &&
      minor == PY_MINOR_VERSION) {
    return true;
  }
  char built[32];
  char run[32];
  char message[200];
  PyOS_snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(run, sizeof run, "%d.%d", major, minor);
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, full_name, run);
  // Warning filters may turn the warning into an exception, and start-up then fails.
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

}  // namespace

bool ModuleStartup::begin(std::int32_t main_flag) {
  if (!check_version(full_name_)) return false;
  if (!operation_type()) return false;
  module_ = Ref::steal(PyModule_Create2(def_, PYTHON_API_VERSION));
  if (!module_) return false;
  // Borrowed: the dictionary lives as long as module_ holds the module.
  ns_ = PyModule_GetDict(module_.get());
  name_ = interned(full_name_);
  filename_ = Ref::steal(PyUnicode_FromString(source_file_));
  if (!name_ || !filename_) return false;
  PyObject* modules = PyImport_GetModuleDict();
  int present = PyDict_Contains(modules, name_.get());
  if (present < 0) return false;
  // Only an entry made here is recorded, so fail() never removes a module that another import
  // registered.
  if (!present) {
    if (PyDict_SetItem(modules, name_.get(), module_.get()) < 0) return false;
    registered_here_ = true;
  }
  builtins_ = Ref::borrow(PyImport_AddModule("builtins"));
  if (!builtins_) return false;
  if (!bind("__builtins__", builtins_.get())) return false;
  // The attribute set is the module object's, so the module's own `__name__` changes; name_ keeps
  // the full name.
  if (main_flag != 0) {
    // A null value would delete the attribute instead of failing.
    Ref main_name = Ref::steal(PyUnicode_FromString("__main__"));
    if (!main_name || PyObject_SetAttrString(module_.get(), "__name__", main_name.get()) < 0) {
      return false;
    }
  }
  return true;
}

bool ModuleStartup::bind(PyObject* key, PyObject* value) {
  return PyDict_SetItem(ns_, key, value) == 0;
}

bool ModuleStartup::bind(const char* key, PyObject* value) {
  Ref k = interned(key);
  return k && bind(k.get(), value);
}

Ref ModuleStartup::import_relative(const char* module_name, PyObject* fromlist) {
  Ref name = Ref::steal(PyUnicode_FromString(module_name));
  Ref locals = Ref::steal(PyDict_New());
  // The package context of a module that is still starting up: its
  // __package__ is not set yet, so name the package explicitly.
  Ref globals = Ref::steal(PyDict_New());
  Ref package = Ref::steal(PyUnicode_FromString(full_name_));
  Ref dot = Ref::steal(PyUnicode_FromString("."));
  if (!name || !locals || !globals || !package || !dot) return nullptr;
  // "pkg.sub.mod" splits into ("pkg.sub", ".", "mod"), and item 0 becomes `__package__`.
  Ref parts = Ref::steal(PyUnicode_RPartition(package.get(), dot.get()));
  if (!parts) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__package__", PyTuple_GET_ITEM(parts.get(), 0)) < 0 ||
      PyDict_SetItemString(globals.get(), "__name__", name_.get()) < 0) {
    return nullptr;
  }
  // Level 1 resolves the name against that `__package__`.
  return Ref::steal(
      PyImport_ImportModuleLevelObject(name.get(), globals.get(), locals.get(), fromlist, 1));
}

Ref ModuleStartup::import(const char* module_name, PyObject* fromlist, bool relative_first) {
  if (relative_first) {
    Ref found = import_relative(module_name, fromlist);
    // ModuleNotFoundError also matches ImportError; success and any other error return as they
    // are.
    if (found || !PyErr_ExceptionMatches(PyExc_ImportError)) return found;
    PyErr_Clear();
  }
  Ref name = Ref::steal(PyUnicode_FromString(module_name));
  Ref locals = Ref::steal(PyDict_New());
  if (!name || !locals) return nullptr;
  // Level 0 is an absolute import, with the module's namespace as globals.
  return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), ns_, locals.get(), fromlist, 0));
}

Ref ModuleStartup::import_name(PyObject* module, PyObject* name) {
  Ref value = Ref::steal(PyObject_GetAttr(module, name));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  }
  return value;
}

Ref ModuleStartup::builtin(const char* name) {
  Ref key = interned(name);
  if (!key) return nullptr;
  Ref value = Ref::steal(PyObject_GetAttr(builtins_.get(), key.get()));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
  }
  return value;
}

Ref ModuleStartup::make_operation(PyObject* owner, OpInit init) const {
  Ref qualname =
      owner ? Ref::steal(PyUnicode_FromFormat("%U.%U", owner, init.name)) : Ref::borrow(init.name);
  if (!qualname) return nullptr;
  init.qualname = qualname.get();
  init.module = name_.get();
  init.globals = ns_;
  return pyext::make_operation(init);
}

PyObject* ModuleStartup::finish() {
  *slot_ = Py_NewRef(module_.get());
  return module_.release();
}

PyObject* ModuleStartup::fail() {
  // A step that failed without setting an error still reports ImportError "init <name>".
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_ImportError, "init %s", full_name_);
  }
  if (ns_ != nullptr && name_ && filename_) {
    Ref entry = Ref::steal(PyUnicode_FromFormat("init %s", full_name_));
    Ref code;
    {
      PendingError keep;
      if (entry) code = make_traceback_code(filename_.get(), entry.get(), line_);
      // Errors from building the entry are cleared inside keep's scope, so the start-up error
      // stays the one reported.
      PyErr_Clear();
    }
    add_traceback(code.get(), ns_);
  }
  if (registered_here_) {
    PendingError keep;
    PyObject* modules = PyImport_GetModuleDict();
    // Compared by identity, so a module that replaced this one under the name is left in place.
    if (PyDict_GetItemWithError(modules, name_.get()) == module_.get()) {
      PyDict_DelItem(modules, name_.get());
    }
    PyErr_Clear();
  }
  // The slot is left unset, so the next import runs start-up again.
  module_.reset();
  return nullptr;
}

ClassBuilder::ClassBuilder(PyObject* name, PyObject* module_name, PyObject* doc)
    : name_(name), ns_(Ref::steal(PyDict_New())) {
  if (!ns_) return;
  if (PyDict_SetItemString(ns_.get(), "__module__", module_name) < 0 ||
      PyDict_SetItemString(ns_.get(), "__qualname__", name) < 0 ||
      (doc && PyDict_SetItemString(ns_.get(), "__doc__", doc) < 0)) {
    // An empty ns_ makes ok() false, and every later add and finish fails.
    ns_.reset();
  }
}

bool ClassBuilder::add(PyObject* key, PyObject* value) {
  // A null value, from a step that failed before, fails here instead of being stored.
  return ns_ && value && PyDict_SetItem(ns_.get(), key, value) == 0;
}

bool ClassBuilder::add_static(PyObject* key, PyObject* op, PyObject* staticmethod) {
  if (!ns_ || !op) return false;
  Ref wrapper = Ref::steal(PyObject_CallOneArg(staticmethod, op));
  return wrapper && add(key, wrapper.get());
}

Ref ClassBuilder::finish() {
  if (!ns_) return nullptr;
  // An empty tuple of bases gives a class whose only base is object.
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return nullptr;
  return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name_,
                                                 bases.get(), ns_.get(), nullptr));
}

}  // namespace pyext
