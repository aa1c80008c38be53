// Single-phase module start-up and class creation shared by the extension
// modules.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "entry.hpp"
#include "operation.hpp"
#include "ref.hpp"

namespace pyext {

// Drives one start-up attempt of a single-phase module. The module object,
// once made, is registered in sys.modules under its full name (unless an entry
// is already there). A failed attempt adds the traceback entry "init <name>" at
// the recorded line, removes the sys.modules entry that this attempt made and
// forgets the module, so that the next import runs start-up again.
class ModuleStartup {
 public:
  // `slot` keeps the finished module between calls of the entry point.
  ModuleStartup(PyModuleDef* def, const char* full_name, const char* source_file, PyObject** slot);

  // Version check, module creation, namespace, registration and
  // `__builtins__`. The main-module flag replaces __name__ with "__main__".
  bool begin(std::int32_t main_flag);

  PyObject* module() const { return module_.get(); }
  PyObject* ns() const { return ns_; }
  PyObject* builtins() const { return builtins_.get(); }
  PyObject* name() const { return name_.get(); }
  PyObject* filename() const { return filename_.get(); }
  void set_line(int line) { line_ = line; }

  // Binds `value` in the namespace; false on failure.
  bool bind(PyObject* key, PyObject* value);
  bool bind(const char* key, PyObject* value);

  // Imports a module, relative to the package first when `relative_first`
  // (falling back to the absolute import only on an ImportError), with the
  // package context so the relative import raises no ImportWarning.
  Ref import(const char* module_name, PyObject* fromlist, bool relative_first);
  // Imports a sibling module of the package only (`from .name import ...`),
  // with the same package context; no absolute fallback.
  Ref import_relative(const char* module_name, PyObject* fromlist);

  // Reads `name` from `module`; an AttributeError becomes
  // ImportError("cannot import name %S").
  static Ref import_name(PyObject* module, PyObject* name);

  // Looks a builtin up once; a missing one is NameError "name '%U' is not defined".
  Ref builtin(const char* name);

  // An operation of this module: `init` names it and gives its code and
  // implementation; the qualified name becomes "<owner>.<name>" (just the
  // name for a module function, `owner` null), with this module's name and
  // namespace.
  Ref make_operation(PyObject* owner, OpInit init) const;

  // Runs `start(*this)`, the module's own start-up steps, which end with
  // finish() or fail(): the entry point's return value. A C++ exception that
  // leaves them fails the attempt as a failed step would, with MemoryError
  // (std::bad_alloc) or SystemError.
  template <class Start>
  PyObject* run(Start&& start) {
    PYEXT_PROBE_PAUSE;
    bool ended = false;
    PyObject* module = no_exception_escapes<PyObject*>(nullptr, [&] {
      PyObject* result = start(*this);
      ended = true;
      return result;
    });
    return ended ? module : fail();
  }

  // Ends the attempt successfully: the entry point's return value.
  PyObject* finish();
  // Ends the attempt with the pending exception: returns null.
  PyObject* fail();

  // The already finished module, or null when start-up has to run.
  static PyObject* existing(PyObject** slot) { return *slot ? Py_NewRef(*slot) : nullptr; }

 private:
  PyModuleDef* def_;
  const char* full_name_;
  const char* source_file_;
  PyObject** slot_;
  Ref name_;
  Ref filename_;
  Ref module_;
  PyObject* ns_ = nullptr;  // borrowed from module_
  Ref builtins_;
  bool registered_here_ = false;
  int line_ = 1;
};

// Interns a text and computes its hash at once.
Ref interned(const char* text);

// Reads a module-level name as the module's own code would: `globals` first,
// then `builtins`; a missing one is NameError "name '%U' is not defined".
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

// A bare instance of a class made by `type(...)`, from its allocator (no
// __new__ or __init__ run), for the caller to give its attribute dictionary
// (rt::install_instance_dict). The allocation may run finalisers, which may
// change the class: check it again before filling the instance.
Ref bare_instance(PyTypeObject* type);

// Builds a class namespace in insertion order and calls `type(name, (), ns)`.
class ClassBuilder {
 public:
  // `doc` may be null: the namespace then holds no `__doc__`.
  ClassBuilder(PyObject* name, PyObject* module_name, PyObject* doc);
  bool ok() const { return static_cast<bool>(ns_); }
  bool add(PyObject* key, PyObject* value);
  // Wraps `op` with the given `staticmethod` object before storing it.
  bool add_static(PyObject* key, PyObject* op, PyObject* staticmethod);
  Ref finish();

 private:
  PyObject* name_;
  Ref ns_;
};

}  // namespace pyext
