#include "module.hpp"
#include "rules.hpp"

namespace chronex {

Names g_names;

bool make_names(PyObject* builtins) {
  if (g_names.builtins != nullptr) return true;
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&g_names.posscore, "posscore"},
      {&g_names.negscore, "negscore"},
      {&g_names.directives, "directives"},
      {&g_names.delimiters, "delimiters"},
      {&g_names.likelyrange, "likelyrange"},
      {&g_names.sequence, "sequence"},
      {&g_names.maxdistance, "maxdistance"},
      {&g_names.minmatchscore, "minmatchscore"},
      {&g_names.allowed, "allowed"},
      {&g_names.numranges, "numranges"},
      {&g_names.text, "text"},
      {&g_names.kind, "kind"},
      {&g_names.score, "score"},
      {&g_names.is_decorator, "is_decorator"},
      {&g_names.cxtoken, "CXtoken"},
      {&g_names.kind_number, "KIND_NUMBER"},
      {&g_names.get_token_with_text, "get_token_with_text"},
  };
  for (const Entry& entry : entries) {
    if (*entry.slot == nullptr) {
      *entry.slot = pyext::interned(entry.text).release();
      if (*entry.slot == nullptr) return false;
    }
  }
  // Kept for the life of the process, like the names.
  g_names.builtins = Py_NewRef(builtins);
  return true;
}

Ref item_at(PyObject* obj, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return Ref::steal(PyObject_GetItem(obj, key.get()));
}

int compare(PyObject* a, PyObject* b, int op) {
  Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

int attr_truth(PyObject* rule, PyObject* name) {
  Ref value = attr(rule, name);
  return value ? PyObject_IsTrue(value.get()) : -1;
}

int text_in(PyObject* tok, PyObject* container) {
  Ref text = attr(tok, g_names.text);
  return text ? PySequence_Contains(container, text.get()) : -1;
}

int text_in_attr(PyObject* tok, PyObject* rule, PyObject* container_name) {
  Ref text = attr(tok, g_names.text);
  if (!text) return -1;
  Ref container = attr(rule, container_name);
  return container ? PySequence_Contains(container.get(), text.get()) : -1;
}

int is_decorator(PyObject* tok) {
  Ref result = Ref::steal(PyObject_CallMethodNoArgs(tok, g_names.is_decorator));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

bool add_score(PyObject* tok, PyObject* rule, PyObject* increment_name) {
  Ref score = attr(tok, g_names.score);
  if (!score) return false;
  Ref increment = attr(rule, increment_name);
  if (!increment) return false;
  Ref sum = Ref::steal(PyNumber_InPlaceAdd(score.get(), increment.get()));
  return sum && PyObject_SetAttr(tok, g_names.score, sum.get()) == 0;
}

Ref cxtoken(PyObject* globals) {
  return pyext::lookup_global(globals, g_names.builtins, g_names.cxtoken);
}

}  // namespace chronex
