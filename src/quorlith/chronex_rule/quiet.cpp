#include "quiet.hpp"

#include <cstring>

#include "runtime.hpp"

namespace chronex {

TokenSlots g_token_slots;

namespace {

// The inline place of each attribute name the rules read, kept across
// applications; null once the table is full.
InlineSlot* slot_for(PyObject* name) {
  if (InlineSlot* slot = token_slot(name)) return slot;
  constexpr int kSlots = 24;
  static PyObject* names[kSlots];
  static InlineSlot slots[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    if (names[i] == nullptr) names[i] = name;  // an interned name, kept for the process
    if (names[i] == name) return &slots[i];
  }
  return nullptr;
}

}  // namespace

bool quiet_attribute(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* found = nullptr;
  return type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr &&
         rt::type_lookup_quiet(type, name, &found) && found == nullptr && rt::plain_attributes(obj);
}

Held::Held(PyObject* name) : name_(name), slot_(slot_for(name)) {}

Kept Held::refresh(Stretch& stretch, PyObject* obj) {
  owner_ = obj;
  value_ = nullptr;
  if (PyObject* found = slot_ != nullptr ? slot_->find(obj, name_) : nullptr) {
    value_ = found;
  } else if (quiet_attribute(obj, name_)) {
    Ref read = Ref::steal(PyObject_GenericGetAttr(obj, name_));
    // The instance's attributes hold it, unless the read failed.
    value_ = read.get();
  } else {
    stretch.touched();
    return Kept(stretch, pyext::get_attr(obj, name_));
  }
  mark_ = stretch.mark();
  return Kept(stretch, Ref::borrow(value_));
}

namespace {

// `tok.score = sum`; `quiet` when nothing has run since the score was read
// quietly (`found`: its inline place, if it has one).
bool store_score(Stretch& stretch, PyObject* tok, PyObject* found, bool quiet, const Ref& sum) {
  if (quiet) {
    if (found == nullptr) return PyObject_GenericSetAttr(tok, g_names.score, sum.get()) == 0;
    g_token_slots.score.replace(stretch, tok, sum.get());
    return true;
  }
  stretch.touched();
  return PyObject_SetAttr(tok, g_names.score, sum.get()) == 0;
}

}  // namespace

bool add_score(Stretch& stretch, PyObject* tok, PyObject* rule, Held& increment) {
  PyObject* found = g_token_slots.score.find(tok, g_names.score);
  const bool quiet_tok = found != nullptr || quiet_attribute(tok, g_names.score);
  if (!quiet_tok) stretch.touched();
  Kept mine(stretch, found != nullptr ? Ref::borrow(found) : pyext::get_attr(tok, g_names.score));
  if (!mine) return false;
  const unsigned long read_at = stretch.mark();
  // A remembered number added to a number runs no caller code, so the
  // model's temporary for it needs no reference of its own.
  PyObject* known = increment.remembered(stretch, rule);
  if (known != nullptr && is_number(known) && is_number(mine.get())) {
    Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), known));
    mine.drop();
    if (!sum) return false;
    return store_score(stretch, tok, found, quiet_tok && stretch.mark() == read_at, sum);
  }
  Kept step = increment.get(stretch, rule);
  if (!step) return false;
  const bool quiet_sum = is_number(mine.get()) && is_number(step.get());
  if (!quiet_sum) stretch.touched();
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(mine.get(), step.get()));
  // The operands are let go before the sum is stored, as the model's are.
  mine.drop();
  step.drop();
  if (!sum) return false;
  // When nothing has run since the score was read (reading the increment may
  // have run caller code), its store is as quiet.
  return store_score(stretch, tok, found, quiet_tok && stretch.mark() == read_at, sum);
}

int is_decorator(Stretch& stretch, PyObject* tok) {
  stretch.touched();
  static MethodSlot slot;
  Ref result;
  if (PyObject* found = slot.find(tok, g_names.is_decorator)) {
    // The call may change the class: the function is held through it, and
    // let go before the result is tested.
    Ref function = Ref::borrow(found);
    PyObject* args[] = {tok};
    result = Ref::steal(PyObject_Vectorcall(function.get(), args, 1, nullptr));
  } else {
    result = Ref::steal(PyObject_CallMethodNoArgs(tok, g_names.is_decorator));
  }
  return pyext::truth(result);
}

Kept HeldTokenConstant::get(Stretch& stretch, PyObject* globals) {
  if (value_ != nullptr && mark_ == stretch.mark()) return Kept(stretch, Ref::borrow(value_));
  value_ = nullptr;
  // The namespace lookup compares only texts, the class is a plain `type`,
  // the class lookups compare only texts, and the constant is a plain value
  // that no descriptor protocol turns into another: `type`'s own attribute
  // read then returns it as found, held by the class.
  PyObject* cls = nullptr;
  if (PyDict_CheckExact(globals) && rt::text_keys_only(globals)) {
    cls = PyDict_GetItemWithError(globals, g_names.cxtoken);
  }
  PyObject* found = nullptr;
  if (cls != nullptr && Py_IS_TYPE(cls, &PyType_Type) &&
      rt::type_lookup_quiet(&PyType_Type, name_, &found) && found == nullptr &&
      rt::type_lookup_quiet(reinterpret_cast<PyTypeObject*>(cls), name_, &found)) {
    if (found != nullptr && Py_TYPE(found)->tp_descr_get == nullptr) {
      value_ = found;
      mark_ = stretch.mark();
      return Kept(stretch, Ref::borrow(value_));
    }
  }
  if (PyErr_Occurred()) return Kept(stretch);
  stretch.touched();
  // The class is a temporary of the model's expression: let go once read.
  Kept token_class(stretch, cxtoken(globals));
  return Kept(stretch, token_class ? pyext::get_attr(token_class.get(), name_) : nullptr);
}

}  // namespace chronex
