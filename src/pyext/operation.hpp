// The operation type: the function objects that carry the operations of the
// package's classes and module functions. They behave like functions defined
// in Python source: they bind to instances, expose __name__, __qualname__,
// __module__, __globals__, __code__, __defaults__ and __annotations__, raise the
// classic argument-error texts and add a named traceback entry on failure.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace pyext {

struct Operation;

// Receives the bound parameters, one per parameter of the operation's code
// object, defaults filled in. The caller of the implementation keeps each of
// them alive for the whole call, whatever caller code runs meanwhile. Returns a new reference, or
// null with an exception set; the operation then adds its traceback entry.
using OpImpl = PyObject* (*)(Operation* op, PyObject* const* params);

enum class Binding {
  // Positional and named arguments bound to the parameter list.
  Params,
  // Exactly one positional argument (the instance, or `load`'s mapping) and
  // no named argument.
  Single,
};

struct OpInit {
  PyObject* name = nullptr;      // plain name, interned text
  PyObject* qualname = nullptr;  // e.g. "EchoStatus.dump"
  PyObject* module = nullptr;    // module name text
  PyObject* globals = nullptr;   // the module's namespace
  PyObject* code = nullptr;      // code object naming the parameters (see make_code)
  PyObject* doc = nullptr;       // documentation text, or null for none
  PyObject* defaults = nullptr;  // tuple of defaults of the last parameters, or null
  PyObject* annotations = nullptr;
  Binding binding = Binding::Params;
  OpImpl impl = nullptr;
  const void* context = nullptr;  // what the implementation needs (a class table...)
  // Never binds to an instance: the object is then of the static operation
  // type, which the runtime's method-call shortcut does not treat as a method.
  bool is_static = false;
  // Single binding: the argument must be exactly this type or None; anything
  // else is refused before the operation starts (no traceback entry).
  PyTypeObject* exact_type = nullptr;
  // Constructors are called through tp_call with the keyword mapping, so that
  // keys that are not text reach the binder and get this package's own text.
  bool vectorcall = true;
  // Params binding only: named arguments that match no parameter are gathered
  // into a new dict, passed as one more parameter after the named ones (the
  // code object then needs CO_VARKEYWORDS and a name for it).
  bool var_keywords = false;
};

struct Operation {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* globals;
  PyObject* code;
  PyObject* doc;
  PyObject* defaults;
  PyObject* annotations;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* params;   // tuple of parameter names
  PyObject* tb_code;  // code object of the traceback entry, made on first failure
  // The module and qualified names given at creation; the traceback entry is
  // named after these, as a function's code keeps its name whatever is later
  // assigned to __module__ or __qualname__.
  PyObject* entry_module;
  PyObject* entry_qualname;
  Py_ssize_t nparams;
  Py_ssize_t ndefaults;
  Binding binding;
  OpImpl impl;
  const void* context;
  PyTypeObject* exact_type;
  bool var_keywords;
};

// The operation type of operations that bind to an instance; makes both
// operation types ready on first use (null with an exception set on failure).
PyTypeObject* operation_type();
// The static operation type, a subtype of the above: its objects yield
// themselves when read through an instance and never receive one.
PyTypeObject* static_operation_type();

// True for an object of either operation type.
inline bool is_operation(PyObject* obj) {
  return Py_IS_TYPE(obj, operation_type()) || Py_IS_TYPE(obj, static_operation_type());
}

// Creates an operation object; null with an exception set on failure.
Ref make_operation(const OpInit& init);

// A code object that carries a name, a parameter list and local names, the
// source file and line; it has no instructions of its own.
Ref make_code(PyObject* filename, const char* name, int line, int argcount,
              const char* const* varnames, int nvarnames);
Ref make_code(PyObject* filename, const char* name, int line, PyObject* varnames_tuple,
              int argcount);
// As above, with extra code flags (e.g. CO_VARKEYWORDS).
Ref make_code(PyObject* filename, const char* name, int line, int argcount,
              const char* const* varnames, int nvarnames, int extra_flags);

// Adds a traceback entry named `entry` at `line` of `filename`, with `globals`
// as the frame's globals, to the pending exception.
void add_traceback(PyObject* entry_code, PyObject* globals);
Ref make_traceback_code(PyObject* filename, PyObject* entry_name, int line);

// Adds the operation's own traceback entry ("<module>.<qualname>") to the
// pending exception. Returns null for convenient tail calls. Called by the
// type itself when an implementation fails.
PyObject* fail_with_entry(Operation* op);

// The argument-error texts shared by every operation.
void raise_count_error(PyObject* func, const char* qualifier, Py_ssize_t expected,
                       Py_ssize_t given);
void raise_one_argument_error(PyObject* func, Py_ssize_t given);
void raise_no_keywords_error(PyObject* func);

// Calls `callable(*args, **kwargs)` where kwargs is the caller's dict itself;
// used to pass a mapping as named arguments without copying it.
Ref call_with_mapping(PyObject* callable, PyObject* mapping);

}  // namespace pyext
