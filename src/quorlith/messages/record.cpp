#include "record.hpp"

#include <string>

using pyext::Operation;
using pyext::RecursionGuard;
using pyext::Ref;

namespace messages {

Names g_names;

namespace {

enum OpIndex { kInit, kDump, kClone, kLoad };

const RecordClass& record_of(Operation* op) { return *static_cast<const RecordClass*>(op->context); }

// The class bound to `name` in the module namespace, else in builtins; looked
// up at every call so that callers may rebind classes.
Ref lookup_class(PyObject* globals, PyObject* name) {
  return pyext::lookup_global(globals, g_names.builtins, name);
}

PyObject* record_init(Operation* op, PyObject* const* params) {
  const RecordClass& rc = record_of(op);
  PyObject* self = params[0];
  for (std::size_t i = 0; i < rc.fields.size(); ++i) {
    if (PyObject_SetAttr(self, rc.fields[i], params[i + 1]) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* record_dump(Operation* op, PyObject* const* params) {
  const RecordClass& rc = record_of(op);
  PyObject* self = params[0];
  RecursionGuard guard(" while dumping a record");
  if (!guard.ok()) return nullptr;
  Ref attrs = Ref::steal(PyObject_CallOneArg(g_names.vars, self));
  if (!attrs) return nullptr;
  Ref mapping = Ref::steal(PyDict_New());
  if (!mapping || PyDict_Update(mapping.get(), attrs.get()) < 0) return nullptr;
  for (const RecordClass::Step& step : rc.steps) {
    Ref value = Ref::steal(PyObject_GetAttr(self, step.field));
    if (!value) return nullptr;
    Ref dumped;
    if (!step.is_list) {
      dumped = Ref::steal(PyObject_CallMethodNoArgs(value.get(), g_names.dump));
    } else {
      dumped = Ref::steal(PyList_New(0));
      Ref iter = Ref::steal(PyObject_GetIter(value.get()));
      if (!dumped || !iter) return nullptr;
      while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        Ref one = Ref::steal(PyObject_CallMethodNoArgs(item.get(), g_names.dump));
        if (!one || PyList_Append(dumped.get(), one.get()) < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (!dumped || PyDict_SetItem(mapping.get(), step.field, dumped.get()) < 0) return nullptr;
  }
  return mapping.release();
}

PyObject* record_clone(Operation* op, PyObject* const* params) {
  const RecordClass& rc = record_of(op);
  PyObject* self = params[0];
  Ref cls = lookup_class(op->globals, rc.name);
  if (!cls) return nullptr;
  std::vector<Ref> values;
  values.reserve(rc.fields.size());
  std::vector<PyObject*> args;
  args.reserve(rc.fields.size());
  for (PyObject* field : rc.fields) {
    values.push_back(Ref::steal(PyObject_GetAttr(self, field)));
    if (!values.back()) return nullptr;
    args.push_back(values.back().get());
  }
  return PyObject_Vectorcall(cls.get(), args.data(), args.size(), nullptr);
}

void raise_not_subscriptable() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

// The caller's entry under `key`, as a strong reference; KeyError when absent.
Ref entry(PyObject* mapping, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(mapping, key);
  if (value == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
  return Ref::borrow(value);
}

Ref nested_load(PyObject* globals, PyObject* cls_name) {
  Ref cls = lookup_class(globals, cls_name);
  if (!cls) return nullptr;
  return Ref::steal(PyObject_GetAttr(cls.get(), g_names.load));
}

PyObject* record_load(Operation* op, PyObject* const* params) {
  const RecordClass& rc = record_of(op);
  PyObject* mapping = params[0];
  RecursionGuard guard(" while loading a record");
  if (!guard.ok()) return nullptr;
  const bool is_null = mapping == Py_None;
  for (const RecordClass::Step& step : rc.steps) {
    Ref converted;
    if (!step.is_list) {
      Ref load = nested_load(op->globals, step.cls);
      if (!load) return nullptr;
      if (is_null) {
        raise_not_subscriptable();
        return nullptr;
      }
      Ref value = entry(mapping, step.field);
      if (!value) return nullptr;
      converted = Ref::steal(PyObject_CallOneArg(load.get(), value.get()));
    } else {
      converted = Ref::steal(PyList_New(0));
      if (!converted) return nullptr;
      if (is_null) {
        raise_not_subscriptable();
        return nullptr;
      }
      Ref value = entry(mapping, step.field);
      if (!value) return nullptr;
      Ref iter = Ref::steal(PyObject_GetIter(value.get()));
      if (!iter) return nullptr;
      while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        Ref load = nested_load(op->globals, step.cls);
        if (!load) return nullptr;
        Ref one = Ref::steal(PyObject_CallOneArg(load.get(), item.get()));
        if (!one || PyList_Append(converted.get(), one.get()) < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (!converted || PyDict_SetItem(mapping, step.field, converted.get()) < 0) return nullptr;
  }
  Ref cls = lookup_class(op->globals, rc.name);
  if (!cls) return nullptr;
  if (is_null) {
    PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    return nullptr;
  }
  return pyext::call_with_mapping(cls.get(), mapping).release();
}

PyObject* qualname(PyObject* cls, const char* op) {
  return PyUnicode_FromFormat("%U.%s", cls, op);
}

}  // namespace

bool prepare_class(RecordClass& rc, const ClassSpec& spec, PyObject* filename, int line) {
  if (rc.name != nullptr) return true;  // prepared by an earlier start-up attempt
  Ref name = pyext::interned(spec.name);
  if (!name) return false;
  std::vector<const char*> init_names{"self"};
  bool has_list = false;
  std::vector<PyObject*> fields;
  std::vector<RecordClass::Step> steps;
  for (const Field& field : spec.fields) {
    Ref text = pyext::interned(field.name);
    if (!text) return false;
    fields.push_back(text.release());
    init_names.push_back(field.name);
    if (field.nested.kind != Nested::Kind::Plain) {
      Ref cls = pyext::interned(field.nested.cls);
      if (!cls) return false;
      const bool is_list = field.nested.kind == Nested::Kind::List;
      has_list = has_list || is_list;
      steps.push_back({fields.back(), cls.release(), is_list});
    }
  }
  static const char* const kDumpNames[] = {"self", "d", "k", "v", "a"};
  static const char* const kCloneNames[] = {"self"};
  static const char* const kLoadNames[] = {"d", "a"};
  const char* const op_names[4] = {"__init__", "dump", "clone", "load"};
  Ref codes[4] = {
      pyext::make_code(filename, "__init__", line + 1, static_cast<int>(init_names.size()),
                       init_names.data(), static_cast<int>(init_names.size())),
      pyext::make_code(filename, "dump", line + 2, 1, kDumpNames, has_list ? 5 : 4),
      pyext::make_code(filename, "clone", line + 3, 1, kCloneNames, 1),
      pyext::make_code(filename, "load", line + 5, 1, kLoadNames, has_list ? 2 : 1),
  };
  for (int i = 0; i < 4; ++i) {
    Ref q = Ref::steal(qualname(name.get(), op_names[i]));
    if (!codes[i] || !q) return false;
    rc.qualnames[i] = q.release();
    rc.codes[i] = codes[i].release();
  }
  rc.spec = &spec;
  rc.fields = std::move(fields);
  rc.steps = std::move(steps);
  rc.name = name.release();
  return true;
}

namespace {

constexpr const char kEmptyDoc[] = "\n\n    ";

struct Shared {
  PyObject* op_names[4] = {};
  PyObject* empty_doc = nullptr;
  PyObject* d = nullptr;
  PyObject* dict_text = nullptr;
};

bool shared_texts(Shared& s) {
  if (s.dict_text) return true;
  const char* const names[4] = {"__init__", "dump", "clone", "load"};
  for (int i = 0; i < 4; ++i) {
    s.op_names[i] = pyext::interned(names[i]).release();
    if (!s.op_names[i]) return false;
  }
  s.empty_doc = pyext::interned(kEmptyDoc).release();
  s.d = pyext::interned("d").release();
  s.dict_text = pyext::interned("dict").release();
  return s.empty_doc && s.d && s.dict_text;
}

Shared g_shared;

}  // namespace

bool create_class(pyext::ModuleStartup& startup, const RecordClass& rc, PyObject* staticmethod,
                  int line) {
  startup.set_line(line);
  if (!shared_texts(g_shared)) return false;
  Ref doc = rc.spec->doc ? Ref::steal(PyUnicode_FromString(rc.spec->doc))
                         : Ref::borrow(g_shared.empty_doc);
  if (!doc) return false;
  pyext::ClassBuilder builder(rc.name, startup.name(), doc.get());
  if (!builder.ok()) return false;
  static constexpr pyext::OpImpl kImpls[4] = {record_init, record_dump, record_clone,
                                              record_load};
  for (int i = 0; i < 4; ++i) {
    // One line per operation; the staticmethod wrapping has the line before `load`.
    startup.set_line(i == kLoad ? line + 5 : line + 1 + i);
    pyext::OpInit init;
    init.name = g_shared.op_names[i];
    init.qualname = rc.qualnames[i];
    init.module = startup.name();
    init.globals = startup.ns();
    init.code = rc.codes[i];
    init.binding = i == kInit ? pyext::Binding::Params : pyext::Binding::Single;
    init.impl = kImpls[i];
    init.context = &rc;
    init.vectorcall = i != kInit;
    Ref annotations;
    if (i == kLoad) {
      annotations = Ref::steal(PyDict_New());
      if (!annotations || PyDict_SetItem(annotations.get(), g_shared.d, g_shared.dict_text) < 0) {
        return false;
      }
      init.annotations = annotations.get();
      init.is_static = true;
      init.exact_type = &PyDict_Type;
    }
    Ref op = pyext::make_operation(init);
    if (!op) return false;
    if (i == kLoad) {
      startup.set_line(line + 4);
      if (!builder.add_static(g_shared.op_names[i], op.get(), staticmethod)) return false;
    } else if (!builder.add(g_shared.op_names[i], op.get())) {
      return false;
    }
  }
  startup.set_line(line);
  Ref cls = builder.finish();
  return cls && startup.bind(rc.name, cls.get());
}

}  // namespace messages
