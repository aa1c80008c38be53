/*
 * Fills the process-wide table of interned names that the rule operations read attributes through,
 * and resolves `CXtoken` on demand. `make_names` must have succeeded before `cxtoken` is called,
 * because `cxtoken` reads both the interned name and the builtins module stored here.
 */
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
  // The builtins module is stored only once. A later start-up that passes another builtins module
  // leaves the first one in place.
  if (!pyext::intern_names(table)) return false;
  // Kept for the life of the process, like the names.
  if (g_names.builtins == nullptr) g_names.builtins = Py_NewRef(builtins);
  return true;
}

Ref cxtoken(PyObject* globals) {
  return pyext::lookup_global(globals, g_names.builtins, g_names.cxtoken);
}

}  // namespace chronex
