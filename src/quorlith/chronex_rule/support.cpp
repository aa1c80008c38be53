#include "module.hpp"
#include "rules.hpp"

namespace chronex {

Names g_names;

bool make_names(PyObject* builtins) {
  const pyext::NameSlot table[] = {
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
  if (!pyext::intern_names(table)) return false;
  // Kept for the life of the process, like the names.
  if (g_names.builtins == nullptr) g_names.builtins = Py_NewRef(builtins);
  return true;
}

int text_in(PyObject* tok, PyObject* container) {
  Ref text = get_attr(tok, g_names.text);
  return text ? PySequence_Contains(container, text.get()) : -1;
}

int text_in_attr(PyObject* tok, PyObject* rule, PyObject* container_name) {
  Ref text = get_attr(tok, g_names.text);
  if (!text) return -1;
  Ref container = get_attr(rule, container_name);
  return container ? PySequence_Contains(container.get(), text.get()) : -1;
}

int is_decorator(PyObject* tok) {
  return pyext::truth(Ref::steal(PyObject_CallMethodNoArgs(tok, g_names.is_decorator)));
}

Ref cxtoken(PyObject* globals) {
  return pyext::lookup_global(globals, g_names.builtins, g_names.cxtoken);
}

}  // namespace chronex
