#include "record.hpp"

#include <utility>

#include "handles.hpp"
#include "objects.hpp"
#include "recursion.hpp"
#include "runtime.hpp"

using pyext::Operation;
using pyext::RecursionGuard;
using pyext::Ref;

namespace messages {

namespace {
constexpr const char kEmptyDoc[] = "\n\n    ";
}  // namespace

Names g_names;

bool make_names() {
  const pyext::NameSlot table[] = {
      {&g_names.init, "__init__"}, {&g_names.dump, "dump"},
      {&g_names.clone, "clone"},   {&g_names.load, "load"},
      {&g_names.dict, "__dict__"}, {&g_names.empty_doc, kEmptyDoc},
      {&g_names.d, "d"},           {&g_names.dict_type_name, "dict"},
  };
  return pyext::intern_names(table);
}

namespace {

enum OpIndex { kInit, kDump, kClone, kLoad };

const RecordClass& record_of(Operation* op) {
  return *static_cast<const RecordClass*>(op->context);
}

// The class bound to `name` in the module namespace, else in builtins; looked
// up at every call so that callers may rebind classes.
Ref lookup_class(PyObject* globals, PyObject* name) {
  return pyext::lookup_global(globals, g_names.builtins, name);
}

// The generic __init__ slot of classes made by `type`; read from the first
// message class created.
initproc g_type_init_slot = nullptr;

enum class Plainness { No, Yes, YesWhileTagHolds };

// Whether setting the fields of `rc` on an instance of `tp` only stores them
// in the instance dictionary: attribute setting is the generic one and no
// field name has a data descriptor on the class. The answer lasts as long as
// the class's version tag only when every field name found on the class holds
// an object of an immutable type: any other type may gain __set__, which
// leaves the class's tag as it was. The lookups run no caller code (a class
// namespace with keys other than exact texts answers No), so nothing can
// change the class between the checks.
Plainness fields_are_plain(PyTypeObject* tp, const RecordClass& rc) {
  if (tp->tp_setattro != PyObject_GenericSetAttr || tp->tp_dictoffset == 0 ||
      !pyext::rt::mro_text_keys_only(tp)) {
    return Plainness::No;
  }
  bool lasting = true;
  for (PyObject* field : rc.fields) {
    PyObject* attr = pyext::rt::type_lookup(tp, field);
    if (attr == nullptr) continue;
    PyTypeObject* attr_type = Py_TYPE(attr);
    if (attr_type->tp_descr_set != nullptr) return Plainness::No;
    lasting = lasting && PyType_HasFeature(attr_type, Py_TPFLAGS_IMMUTABLETYPE);
  }
  return lasting ? Plainness::YesWhileTagHolds : Plainness::Yes;
}

bool store_fields(PyObject* self, const RecordClass& rc, PyObject* const* values) {
  for (std::size_t i = 0; i < rc.fields.size(); ++i) {
    if (PyObject_SetAttr(self, rc.fields[i], values[i]) < 0) return false;
  }
  return true;
}

PyObject* record_init(Operation* op, PyObject* const* params) {
  if (!store_fields(params[0], record_of(op), params + 1)) return nullptr;
  Py_RETURN_NONE;
}

// Classes found to construct plainly, by version tag (see plain_constructor).
struct PlainClass {
  unsigned int tag = 0;
  PyTypeObject* type = nullptr;
  const RecordClass* rc = nullptr;
};
constexpr unsigned int kPlainClassSlots = 64;
PlainClass g_plain_classes[kPlainClassSlots];

// Answers whether calling `cls` builds an instance and sets its fields with no
// caller code run (a caller's subclass of a record class may qualify), and
// with which table. The table of the record constructor that calling `cls`
// runs, when the call does nothing else: `cls` is a plain class made by
// `type`, its instances come
// from object.__new__ and its __init__ is a record constructor. Everything
// but the metaclass is a state of the class that its version tag names, so a
// found answer is kept against the tag when it lasts that long.
const RecordClass* plain_constructor(PyObject* cls) {
  if (!Py_IS_TYPE(cls, &PyType_Type)) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  const unsigned int tag = pyext::rt::version_tag(tp);
  PlainClass& slot = g_plain_classes[tag % kPlainClassSlots];
  if (tag != 0 && slot.tag == tag && slot.type == tp) return slot.rc;
  if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_init != g_type_init_slot ||
      (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != 0) {
    return nullptr;
  }
  PyObject* init = nullptr;
  if (!pyext::rt::type_lookup_quiet(tp, g_names.init, &init) || init == nullptr ||
      !Py_IS_TYPE(init, pyext::operation_type())) {
    return nullptr;
  }
  auto* op = reinterpret_cast<Operation*>(init);
  if (op->impl != record_init) return nullptr;
  const RecordClass& rc = record_of(op);
  const Plainness plain = fields_are_plain(tp, rc);
  if (plain == Plainness::No) return nullptr;
  // The lookups give the class a tag when it had none; keep the answer only
  // against the tag it had throughout.
  if (plain == Plainness::YesWhileTagHolds && pyext::rt::has_version_tag(tp, tag)) {
    slot = {tag, tp, &rc};
  }
  return &rc;
}

// The class call's last step for an instance `self` made for `tp`: the
// constructor the instance's class has now, given `args` and `kwargs`.
Ref init_made(Ref self, PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyTypeObject* made = Py_TYPE(self.get());
  if (!PyObject_TypeCheck(self.get(), tp) || made->tp_init == nullptr) return self;
  if (made->tp_init(self.get(), args, kwargs) < 0) return nullptr;
  return self;
}

// True when `mapping` holds exactly the fields of `rc`, in field order. Keys
// are compared by identity only, so no caller code runs.
bool holds_fields_in_order(PyObject* mapping, const RecordClass& rc) {
  if (PyDict_GET_SIZE(mapping) != std::ssize(rc.fields)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (PyObject* field : rc.fields) {
    if (!PyDict_Next(mapping, &pos, &key, &value) || key != field) return false;
  }
  return true;
}

// `cls(**mapping)`. For a plain record class given exactly its fields in field
// order the binding cannot fail, and the new instance's attribute dictionary
// is a copy of the mapping: what setting the fields one by one would leave,
// without the work. Copying and making the instance allocate, and a
// finaliser may then change the mapping or the class: so the keys are tested
// on the copy, and the class again after each allocation. As the class call
// does, the constructor to run is settled after the instance is made: when
// the class changed meanwhile, the instance gets the constructor it has now.
Ref construct_from_mapping(PyObject* cls, PyObject* mapping) {
  const RecordClass* target = plain_constructor(cls);
  if (target == nullptr || PyDict_GET_SIZE(mapping) != std::ssize(target->fields)) {
    return pyext::call_with_mapping(cls, mapping);
  }
  Ref attrs = Ref::steal(PyDict_Copy(mapping));
  if (!attrs) return nullptr;
  if (!holds_fields_in_order(attrs.get(), *target) || plain_constructor(cls) != target) {
    return pyext::call_with_mapping(cls, mapping);
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  Ref self = pyext::bare_instance(tp);
  if (!self) return nullptr;
  if (plain_constructor(cls) == target) {
    if (!pyext::rt::install_instance_dict(self.get(), std::move(attrs))) return nullptr;
    return self;
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  return init_made(std::move(self), tp, no_args.get(), attrs.get());
}

// `cls(*values)`, with the same shortcut past the generic class call: the
// instance from object.__new__, then the fields stored by attribute setting.
// As the class call does, the constructor to run is settled after the
// instance is made (a finaliser run by that allocation may change it).
Ref construct_from_values(PyObject* cls, std::span<PyObject* const> values) {
  const RecordClass* target = plain_constructor(cls);
  if (target == nullptr || values.size() != target->fields.size()) {
    return Ref::steal(PyObject_Vectorcall(cls, values.data(), values.size(), nullptr));
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  Ref self = Ref::steal(tp->tp_new(tp, no_args.get(), nullptr));
  if (!self) return nullptr;
  if (plain_constructor(cls) == target) {
    if (!store_fields(self.get(), *target, values.data())) return nullptr;
    return self;
  }
  Ref args = Ref::steal(PyTuple_New(std::ssize(values)));
  if (!args) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyTuple_SET_ITEM(args.get(), i, Py_NewRef(values[i]));
  }
  return init_made(std::move(self), tp, args.get(), nullptr);
}

// True when the `vars` found at start-up is the runtime's own builtin, whose
// whole work is reading `__dict__`.
bool vars_is_builtin() {
  static const bool is_builtin = [] {
    return pyext::rt::is_builtin_function(g_names.vars, g_names.builtins, "vars");
  }();
  return is_builtin;
}

// vars(self), without the argument tuple that calling the builtin builds.
Ref attribute_dict(PyObject* self) {
  if (!vars_is_builtin()) return Ref::steal(PyObject_CallOneArg(g_names.vars, self));
  PyObject* attrs = nullptr;
  if (pyext::rt::lookup_attr_optional(self, g_names.dict, &attrs) == 0) {
    PyErr_SetString(PyExc_TypeError, "vars() argument must have __dict__ attribute");
  }
  return Ref::steal(attrs);
}

PyObject* record_dump(Operation* op, PyObject* const* params);

// value.dump(). A record's own dump runs directly, as calling it would run it.
Ref call_dump(PyObject* value) {
  PyObject* method = nullptr;
  const int unbound = pyext::rt::get_method(value, g_names.dump, &method);
  Ref held = Ref::steal(method);
  if (!held) return nullptr;
  if (!unbound) return Ref::steal(PyObject_CallNoArgs(method));
  if (Py_IS_TYPE(method, pyext::operation_type())) {
    auto* dump = reinterpret_cast<Operation*>(method);
    if (dump->impl == record_dump) {
      PyObject* result = record_dump(dump, &value);
      return Ref::steal(result ? result : pyext::fail_with_entry(dump));
    }
  }
  return Ref::steal(PyObject_CallOneArg(method, value));
}

PyObject* record_dump(Operation* op, PyObject* const* params) {
  const RecordClass& rc = record_of(op);
  PyObject* self = params[0];
  RecursionGuard guard(" while dumping a record");
  if (!guard.ok()) return nullptr;
  Ref attrs = attribute_dict(self);
  if (!attrs) return nullptr;
  // An attribute dictionary is copied whole; any other mapping entry by entry.
  const bool is_dict = PyDict_CheckExact(attrs.get());
  Ref mapping = Ref::steal(is_dict ? PyDict_Copy(attrs.get()) : PyDict_New());
  if (!mapping || (!is_dict && PyDict_Update(mapping.get(), attrs.get()) < 0)) return nullptr;
  for (const RecordClass::Step& step : rc.steps) {
    Ref value = pyext::get_attr(self, step.field);
    if (!value) return nullptr;
    Ref dumped;
    if (!step.is_list) {
      dumped = call_dump(value.get());
    } else {
      dumped = Ref::steal(PyList_New(0));
      Ref iter = Ref::steal(PyObject_GetIter(value.get()));
      if (!dumped || !iter) return nullptr;
      while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        Ref one = call_dump(item.get());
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
  pyext::Handles<Ref> values;
  if (!values.reserve(rc.fields.size())) return nullptr;
  std::vector<PyObject*> args;
  args.reserve(rc.fields.size());
  for (PyObject* field : rc.fields) {
    if (!values.push(pyext::get_attr(self, field)) || !values.back()) return nullptr;
    args.push_back(values.back().get());
  }
  return construct_from_values(cls.get(), args).release();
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
  return pyext::get_attr(cls.get(), g_names.load);
}

PyObject* record_load(Operation* op, PyObject* const* params);

// load(value) for a nested entry. A record's own load runs directly when the
// entry passes its argument test (a dict or None); anything else is called.
Ref call_load(PyObject* load, PyObject* value) {
  if (pyext::is_operation(load) && (value == Py_None || PyDict_CheckExact(value))) {
    auto* nested = reinterpret_cast<Operation*>(load);
    if (nested->impl == record_load) {
      PyObject* result = record_load(nested, &value);
      return Ref::steal(result ? result : pyext::fail_with_entry(nested));
    }
  }
  return Ref::steal(PyObject_CallOneArg(load, value));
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
      converted = call_load(load.get(), value.get());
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
        Ref one = call_load(load.get(), item.get());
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
  return construct_from_mapping(cls.get(), mapping).release();
}

PyObject* qualname(PyObject* cls, const char* op) { return PyUnicode_FromFormat("%U.%s", cls, op); }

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
  Ref qualnames[4];
  for (int i = 0; i < 4; ++i) {
    qualnames[i] = Ref::steal(qualname(name.get(), op_names[i]));
    if (!codes[i] || !qualnames[i]) return false;
  }
  for (int i = 0; i < 4; ++i) {
    rc.qualnames[i] = qualnames[i].release();
    rc.codes[i] = codes[i].release();
  }
  rc.spec = &spec;
  rc.fields = std::move(fields);
  rc.steps = std::move(steps);
  rc.name = name.release();
  return true;
}

namespace {}  // namespace

bool create_class(pyext::ModuleStartup& startup, const RecordClass& rc, PyObject* staticmethod,
                  int line) {
  startup.set_line(line);
  Ref doc = rc.spec->doc ? Ref::steal(PyUnicode_FromString(rc.spec->doc))
                         : Ref::borrow(g_names.empty_doc);
  if (!doc) return false;
  pyext::ClassBuilder builder(rc.name, startup.name(), doc.get());
  if (!builder.ok()) return false;
  static constexpr pyext::OpImpl kImpls[4] = {record_init, record_dump, record_clone, record_load};
  PyObject* const op_names[4] = {g_names.init, g_names.dump, g_names.clone, g_names.load};
  for (int i = 0; i < 4; ++i) {
    // One line per operation; the staticmethod wrapping has the line before `load`.
    startup.set_line(i == kLoad ? line + 5 : line + 1 + i);
    pyext::OpInit init;
    init.name = op_names[i];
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
      if (!annotations ||
          PyDict_SetItem(annotations.get(), g_names.d, g_names.dict_type_name) < 0) {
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
      if (!builder.add_static(op_names[i], op.get(), staticmethod)) return false;
    } else if (!builder.add(op_names[i], op.get())) {
      return false;
    }
  }
  startup.set_line(line);
  Ref cls = builder.finish();
  if (cls && g_type_init_slot == nullptr) {
    g_type_init_slot = reinterpret_cast<PyTypeObject*>(cls.get())->tp_init;
  }
  return cls && startup.bind(rc.name, cls.get());
}

}  // namespace messages
