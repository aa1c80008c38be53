#include "operation.hpp"

#include <frameobject.h>

#include <cstddef>

#include "entry.hpp"
#include "module.hpp"
#include "runtime.hpp"

namespace pyext {
namespace {

// The texts take the name as a text object (%U): a caller may have set
// __name__ to a text without a UTF-8 form, such as a lone surrogate.
void raise_multiple_values(PyObject* func, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", func, key);
}

void raise_unexpected_keyword(PyObject* func, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", func, key);
}

void raise_keywords_must_be_strings(PyObject* func) {
  PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", func);
}

void raise_params_count(Operation* op, Py_ssize_t given) {
  const Py_ssize_t max = op->nparams;
  const Py_ssize_t min = max - op->ndefaults;
  const bool exact = min == max;
  if (given < min) {
    raise_count_error(op->name, exact ? "exactly" : "at least", min, given);
  } else {
    raise_count_error(op->name, exact ? "exactly" : "at most", max, given);
  }
}

// Index of the text `key` in a tuple of texts, or -1. Names are interned, so
// identity settles nearly every lookup.
Py_ssize_t index_of_name(PyObject* names, PyObject* key) {
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyTuple_GET_ITEM(names, i) == key) return i;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_Compare(PyTuple_GET_ITEM(names, i), key) == 0) return i;
  }
  return -1;
}

// Named arguments, either as a vectorcall name tuple with values, or as the
// caller's mapping (tp_call); examined in their own order.
struct Keywords {
  PyObject* names = nullptr;          // tuple, vectorcall form
  PyObject* const* values = nullptr;  // vectorcall form
  PyObject* dict = nullptr;           // mapping form

  Py_ssize_t size() const {
    if (dict) return PyDict_GET_SIZE(dict);
    return names ? PyTuple_GET_SIZE(names) : 0;
  }

  // Value under `name`, null when absent (error set on failure). Borrowed:
  // from the caller's argument array, or from the mapping, whose keys may run
  // caller code at the next lookup (hold it).
  PyObject* find(PyObject* name) const {
    if (dict) return PyDict_GetItemWithError(dict, name);
    const Py_ssize_t index = index_of_name(names, name);
    return index < 0 ? nullptr : values[index];
  }
};

constexpr Py_ssize_t kMaxParams = 64;

// Every implementation is reached through here, so that a C++ exception of
// one fails the call with the runtime's error and the operation's entry.
PyObject* invoke(Operation* op, PyObject* const* params) {
  PyObject* result =
      no_exception_escapes<PyObject*>(nullptr, [op, params] { return op->impl(op, params); });
  if (error_left_with(result))
    result = fail_for_error_left(result, reinterpret_cast<PyObject*>(op));
  return result ? result : fail_with_entry(op);
}

// Binds arguments to the parameter list and calls the implementation.
PyObject* call_params(Operation* op, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw) {
  const Py_ssize_t n = op->nparams;
  PyObject* bound[kMaxParams + 1];
  const bool has_kw = kw.dict != nullptr || kw.names != nullptr;
  const Py_ssize_t first_default = n - op->ndefaults;
  // The gathered named arguments of a var-keyword operation.
  Ref extra;
  if (op->var_keywords) {
    extra = Ref::steal(PyDict_New());
    if (!extra) return fail_with_entry(op);
    bound[n] = extra.get();
  }
  if (!has_kw) {
    if (nargs < first_default || nargs > n) {
      raise_params_count(op, nargs);
      return fail_with_entry(op);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < n; ++i) {
      bound[i] = PyTuple_GET_ITEM(op->defaults, i - first_default);
    }
    return invoke(op, bound);
  }
  if (nargs > n) {
    raise_params_count(op, nargs);
    return fail_with_entry(op);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  // Values found in a mapping are held: a later lookup may run a key's __eq__
  // and the implementation may run __setattr__, either of which can empty it.
  HeldRefs<kMaxParams> held;
  Py_ssize_t taken = 0;
  for (Py_ssize_t i = nargs; i < n; ++i) {
    PyObject* value = kw.find(PyTuple_GET_ITEM(op->params, i));
    if (value) {
      bound[i] = kw.dict ? held.hold(value) : value;
      ++taken;
    } else if (PyErr_Occurred()) {
      return fail_with_entry(op);
    } else if (i >= first_default) {
      bound[i] = PyTuple_GET_ITEM(op->defaults, i - first_default);
    } else {
      raise_params_count(op, i);
      return fail_with_entry(op);
    }
  }
  if (kw.size() > taken) {
    // Some entry named no free parameter: report the first bad one in order,
    // or gather it for a var-keyword operation.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    const Py_ssize_t count = kw.size();
    for (Py_ssize_t j = 0; j < count; ++j) {
      if (kw.dict) {
        if (!PyDict_Next(kw.dict, &pos, &key, &value)) break;
      } else {
        key = PyTuple_GET_ITEM(kw.names, j);
      }
      if (!PyUnicode_Check(key)) {
        raise_keywords_must_be_strings(op->name);
        return fail_with_entry(op);
      }
      const Py_ssize_t index = index_of_name(op->params, key);
      if (index < 0 && extra) {
        if (!kw.dict) value = kw.values[j];
        if (PyDict_SetItem(extra.get(), key, value) < 0) return fail_with_entry(op);
        continue;
      }
      if (index < 0) {
        raise_unexpected_keyword(op->name, key);
        return fail_with_entry(op);
      }
      if (index < nargs) {
        raise_multiple_values(op->name, key);
        return fail_with_entry(op);
      }
    }
  }
  return invoke(op, bound);
}

PyObject* call_single(Operation* op, Py_ssize_t nargs, PyObject* const* args, bool has_kw) {
  if (has_kw) {
    raise_no_keywords_error(op->name);
    return nullptr;
  }
  if (nargs != 1) {
    raise_one_argument_error(op->name, nargs);
    return nullptr;
  }
  PyTypeObject* required = op->exact_type;
  if (required != nullptr && args[0] != Py_None && Py_TYPE(args[0]) != required) {
    PyErr_Format(
        PyExc_TypeError, "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)",
        PyTuple_GET_ITEM(op->params, 0), rt::type_name(required), rt::type_name(Py_TYPE(args[0])));
    return nullptr;
  }
  return invoke(op, args);
}

PyObject* op_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* op = reinterpret_cast<Operation*>(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const bool has_kw = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
  if (op->binding == Binding::Single) return call_single(op, nargs, args, has_kw);
  Keywords kw;
  if (has_kw) {
    kw.names = kwnames;
    kw.values = args + nargs;
  }
  return call_params(op, args, nargs, kw);
}

PyObject* op_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* op = reinterpret_cast<Operation*>(self);
  PyObject* const* argv = &PyTuple_GET_ITEM(args, 0);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (op->binding == Binding::Single) {
    return call_single(op, nargs, argv, kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0);
  }
  Keywords kw;
  kw.dict = kwargs;
  return call_params(op, argv, nargs, kw);
}

PyObject* op_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* static_op_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// Visits every reference a caller can replace: __name__ and __qualname__ may
// be text subclasses with attributes, __module__ and __doc__ anything.
int op_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* op = reinterpret_cast<Operation*>(self);
  Py_VISIT(op->name);
  Py_VISIT(op->qualname);
  Py_VISIT(op->module);
  Py_VISIT(op->globals);
  Py_VISIT(op->defaults);
  Py_VISIT(op->annotations);
  Py_VISIT(op->dict);
  Py_VISIT(op->doc);
  return 0;
}

// Breaks cycles through what may hold anything. The globals stay: they are
// always a module namespace, which clears itself, and the calls read them.
// Name texts stay too: a text subclass in a cycle clears its own attributes.
int op_clear(PyObject* self) {
  auto* op = reinterpret_cast<Operation*>(self);
  Py_CLEAR(op->module);
  Py_CLEAR(op->defaults);
  op->ndefaults = 0;
  Py_CLEAR(op->annotations);
  Py_CLEAR(op->dict);
  Py_CLEAR(op->doc);
  return 0;
}

void op_dealloc(PyObject* self) {
  auto* op = reinterpret_cast<Operation*>(self);
  PyObject_GC_UnTrack(self);
  if (op->weakrefs) rt::clear_weak_refs(self, &op->weakrefs);
  op_clear(self);
  Py_CLEAR(op->globals);
  Py_CLEAR(op->name);
  Py_CLEAR(op->qualname);
  Py_CLEAR(op->code);
  Py_CLEAR(op->params);
  Py_CLEAR(op->tb_code);
  Py_CLEAR(op->entry_module);
  Py_CLEAR(op->entry_qualname);
  PyObject_GC_Del(self);
}

PyObject* op_repr(PyObject* self) {
  auto* op = reinterpret_cast<Operation*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", op->qualname, self);
}

PyObject* none_getter(PyObject*, void*) { Py_RETURN_NONE; }

template <std::size_t Offset>
PyObject* field_getter(PyObject* self, void*) {
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  return Py_NewRef(value ? value : Py_None);
}

// __name__ and __qualname__, which a caller (or functools.wraps) may replace
// by any text, as on a function; deleting them or setting anything else is
// refused with the function's own text.
template <std::size_t Offset>
int text_setter(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                 static_cast<const char*>(closure));
    return -1;
  }
  auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

template <std::size_t Offset>
int any_setter(PyObject* self, PyObject* value, void*) {
  auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  Py_XSETREF(*slot, Py_XNewRef(value));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  auto* op = reinterpret_cast<Operation*>(self);
  if (op->annotations == nullptr) {
    // Making the dict may run a finaliser that sets __annotations__ itself.
    Ref fresh = Ref::steal(PyDict_New());
    if (!fresh) return nullptr;
    if (op->annotations == nullptr) op->annotations = fresh.release();
  }
  return Py_NewRef(op->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  return any_setter<offsetof(Operation, annotations)>(self, value, nullptr);
}

#define OP_OFFSET(field) offsetof(Operation, field)

PyGetSetDef op_getset[] = {
    {"__name__", field_getter<OP_OFFSET(name)>, text_setter<OP_OFFSET(name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", field_getter<OP_OFFSET(qualname)>, text_setter<OP_OFFSET(qualname)>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", field_getter<OP_OFFSET(module)>, any_setter<OP_OFFSET(module)>, nullptr,
     nullptr},
    {"__doc__", field_getter<OP_OFFSET(doc)>, any_setter<OP_OFFSET(doc)>, nullptr, nullptr},
    {"__globals__", field_getter<OP_OFFSET(globals)>, nullptr, nullptr, nullptr},
    {"__code__", field_getter<OP_OFFSET(code)>, nullptr, nullptr, nullptr},
    {"__defaults__", field_getter<OP_OFFSET(defaults)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__closure__", none_getter, nullptr, nullptr, nullptr},
    {"__self__", none_getter, nullptr, nullptr, nullptr},
    {"__kwdefaults__", none_getter, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as functions are: the qualified name, found again in
// the module named by __module__.
PyObject* op_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<Operation*>(self)->qualname);
}

PyMethodDef op_methods[] = {
    {"__reduce__", op_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Both operation types share every slot but binding. Only the binding type
// carries the method-descriptor flag, with which the runtime's method-call
// shortcut passes the instance without asking tp_descr_get; a constructor
// needs it so that slot_tp_init calls it through tp_call with the caller's
// keyword mapping.
PyTypeObject make_type(bool is_static) {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = is_static ? "quorlith.static_function" : "quorlith.function";
  t.tp_basicsize = sizeof(Operation);
  t.tp_dealloc = op_dealloc;
  t.tp_vectorcall_offset = offsetof(Operation, vectorcall);
  t.tp_repr = op_repr;
  t.tp_call = op_call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               (is_static ? 0 : Py_TPFLAGS_METHOD_DESCRIPTOR);
  t.tp_traverse = op_traverse;
  t.tp_clear = op_clear;
  t.tp_weaklistoffset = offsetof(Operation, weakrefs);
  t.tp_descr_get = is_static ? static_op_descr_get : op_descr_get;
  t.tp_dictoffset = offsetof(Operation, dict);
  if (!is_static) {
    // The static type inherits these through its base.
    t.tp_methods = op_methods;
    t.tp_getset = op_getset;
  }
  return t;
}

PyTypeObject g_operation_type = make_type(false);
PyTypeObject g_static_operation_type = make_type(true);

bool types_ready() {
  if (g_static_operation_type.tp_flags & Py_TPFLAGS_READY) return true;
  if (PyType_Ready(&g_operation_type) < 0) return false;
  g_static_operation_type.tp_base = &g_operation_type;
  return PyType_Ready(&g_static_operation_type) == 0;
}

}  // namespace

PyTypeObject* operation_type() { return types_ready() ? &g_operation_type : nullptr; }

PyTypeObject* static_operation_type() { return types_ready() ? &g_static_operation_type : nullptr; }

Ref make_operation(const OpInit& init) {
  PyTypeObject* type = init.is_static ? static_operation_type() : operation_type();
  if (type == nullptr) return nullptr;
  Ref params = Ref::steal(PyObject_GetAttrString(init.code, "co_varnames"));
  Ref argcount = Ref::steal(PyObject_GetAttrString(init.code, "co_argcount"));
  if (!params || !argcount) return nullptr;
  const Py_ssize_t nparams = PyLong_AsSsize_t(argcount.get());
  if (nparams < 0 && PyErr_Occurred()) return nullptr;
  if (nparams > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "too many parameters for an operation");
    return nullptr;
  }
  Ref names = Ref::steal(PyTuple_GetSlice(params.get(), 0, nparams));
  if (!names) return nullptr;
  auto* op = PyObject_GC_New(Operation, type);
  if (op == nullptr) return nullptr;
  op->vectorcall = init.vectorcall ? op_vectorcall : nullptr;
  op->name = Py_NewRef(init.name);
  op->qualname = Py_NewRef(init.qualname);
  op->module = Py_NewRef(init.module);
  op->globals = Py_NewRef(init.globals);
  op->code = Py_NewRef(init.code);
  op->doc = Py_XNewRef(init.doc);
  op->defaults = Py_XNewRef(init.defaults);
  op->annotations = Py_XNewRef(init.annotations);
  op->dict = nullptr;
  op->weakrefs = nullptr;
  op->params = names.release();
  op->tb_code = nullptr;
  op->entry_module = Py_NewRef(init.module);
  op->entry_qualname = Py_NewRef(init.qualname);
  op->nparams = nparams;
  op->ndefaults = init.defaults ? PyTuple_GET_SIZE(init.defaults) : 0;
  op->binding = init.binding;
  op->impl = init.impl;
  op->context = init.context;
  op->exact_type = init.exact_type;
  op->var_keywords = init.var_keywords && init.binding == Binding::Params;
  PyObject_GC_Track(op);
  return Ref::steal(reinterpret_cast<PyObject*>(op));
}

Ref make_code(PyObject* filename, const char* name, int line, PyObject* varnames_tuple,
              int argcount) {
  const char* file = PyUnicode_AsUTF8(filename);
  if (file == nullptr) return nullptr;
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
  if (!code) return nullptr;
  Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref nargs = Ref::steal(PyLong_FromLong(argcount));
  Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames_tuple)));
  if (!replace || !empty || !kwargs || !nargs || !nlocals) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "co_argcount", nargs.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "co_varnames", varnames_tuple) < 0 ||
      PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()) < 0) {
    return nullptr;
  }
  return Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

Ref make_code(PyObject* filename, const char* name, int line, int argcount,
              const char* const* varnames, int nvarnames, int extra_flags) {
  Ref code = make_code(filename, name, line, argcount, varnames, nvarnames);
  if (!code || extra_flags == 0) return code;
  Ref flags = Ref::steal(PyObject_GetAttrString(code.get(), "co_flags"));
  if (!flags) return nullptr;
  Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref merged = Ref::steal(PyLong_FromLong(PyLong_AsLong(flags.get()) | extra_flags));
  if (!replace || !empty || !kwargs || !merged ||
      PyDict_SetItemString(kwargs.get(), "co_flags", merged.get()) < 0) {
    return nullptr;
  }
  return Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

Ref make_code(PyObject* filename, const char* name, int line, int argcount,
              const char* const* varnames, int nvarnames) {
  Ref names = Ref::steal(PyTuple_New(nvarnames));
  if (!names) return nullptr;
  for (int i = 0; i < nvarnames; ++i) {
    PyObject* text = PyUnicode_InternFromString(varnames[i]);
    if (text == nullptr) return nullptr;
    PyTuple_SET_ITEM(names.get(), i, text);
  }
  return make_code(filename, name, line, names.get(), argcount);
}

Ref make_traceback_code(PyObject* filename, PyObject* entry_name, int line) {
  const char* file = PyUnicode_AsUTF8(filename);
  const char* name = file ? PyUnicode_AsUTF8(entry_name) : nullptr;
  if (name == nullptr) return nullptr;
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
}

namespace {

// The globals for a traceback entry's frame, and the builtins they name,
// held. The runtime reads the frame's builtins from its globals borrowed and
// then allocates collected objects, whose finalisers may rebind (and so
// free) `__builtins__`; holding the value keeps it alive. A namespace whose
// keys are all exact texts runs no code when the runtime looks names up in
// it, so the runtime then finds what is held; any other gets a private
// namespace with just `__name__` and the builtins, which nobody else can edit.
bool frame_namespace(PyObject* globals, Ref& frame_globals, Ref& builtins) {
  Ref builtins_key = interned("__builtins__");
  if (!builtins_key) return false;
  frame_globals = Ref::borrow(globals);
  builtins = Ref::borrow(PyDict_GetItemWithError(globals, builtins_key.get()));
  if (!builtins && PyErr_Occurred()) return false;
  if (rt::text_keys_only(globals)) return true;
  Ref name_key = interned("__name__");
  Ref name = name_key ? Ref::borrow(PyDict_GetItemWithError(globals, name_key.get())) : nullptr;
  if (!name && PyErr_Occurred()) return false;
  frame_globals = Ref::steal(PyDict_New());
  return frame_globals &&
         (!builtins ||
          PyDict_SetItem(frame_globals.get(), builtins_key.get(), builtins.get()) == 0) &&
         (!name || PyDict_SetItem(frame_globals.get(), name_key.get(), name.get()) == 0);
}

}  // namespace

void add_traceback(PyObject* entry_code, PyObject* globals) {
  if (entry_code == nullptr) return;
  // Making the frame allocates collected objects, so a finaliser may run.
  Ref code = Ref::borrow(entry_code);
  Ref frame;
  {
    PendingError keep;
    Ref frame_globals;
    Ref builtins;
    if (frame_namespace(globals, frame_globals, builtins)) {
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                      frame_globals.get(), nullptr)));
    }
    PyErr_Clear();
  }
  if (!frame) return;
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

PyObject* fail_with_entry(Operation* op) {
  if (op->tb_code == nullptr) {
    PendingError keep;
    Ref filename = Ref::steal(PyObject_GetAttrString(op->code, "co_filename"));
    Ref line = Ref::steal(PyObject_GetAttrString(op->code, "co_firstlineno"));
    Ref entry = Ref::steal(PyUnicode_FromFormat("%U.%U", op->entry_module, op->entry_qualname));
    Ref code;
    if (filename && line && entry) {
      code = make_traceback_code(filename.get(), entry.get(),
                                 static_cast<int>(PyLong_AsLong(line.get())));
    }
    // Making it may run a finaliser that fails this operation too.
    if (op->tb_code == nullptr) op->tb_code = code.release();
    PyErr_Clear();
  }
  add_traceback(op->tb_code, op->globals);
  return nullptr;
}

void raise_count_error(PyObject* func, const char* qualifier, Py_ssize_t expected,
                       Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", func,
               qualifier, expected, expected == 1 ? "" : "s", given);
}

void raise_one_argument_error(PyObject* func, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200U() takes exactly one argument (%zd given)", func, given);
}

void raise_no_keywords_error(PyObject* func) {
  PyErr_Format(PyExc_TypeError, "%.200U() takes no keyword arguments", func);
}

Ref call_with_mapping(PyObject* callable, PyObject* mapping) {
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  return Ref::steal(PyObject_Call(callable, no_args.get(), mapping));
}

}  // namespace pyext
