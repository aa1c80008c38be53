// The four scoring rules of the date-format sensing parser and what their
// `apply` operations share.
//
// Every value an `apply` reads (attributes of the rule, the options object and
// the possibilities, `CXtoken` and its members) can run arbitrary Python, so
// each read is a fresh lookup that yields a strong reference, containers are
// walked with the iterator protocol or indexed through the object protocol,
// and nothing read before a call out of C++ is trusted after it.
#pragma once

#include <Python.h>

#include <span>

#include "objects.hpp"
#include "operation.hpp"
#include "recursion.hpp"
#include "ref.hpp"

namespace chronex {

using pyext::Operation;
using pyext::Ref;

// What the module body needs to create one rule class.
struct RuleSpec {
  const char* name;
  const char* doc;
  const char* init_doc;                       // up to the shared score entries
  std::span<const char* const> params;        // constructor parameters after `self`
  std::span<const long> defaults;             // of the last parameters
  std::span<const char* const> apply_locals;  // local names of `apply` after `self, options`
  pyext::OpImpl apply;
};

const RuleSpec& delimiter_rule();
const RuleSpec& likely_range_rule();
const RuleSpec& pattern_rule();
const RuleSpec& mut_exclusion_rule();

// Interned names, made once per process at the first start-up.
struct Names {
  PyObject* posscore;
  PyObject* negscore;
  PyObject* directives;
  PyObject* delimiters;
  PyObject* likelyrange;
  PyObject* sequence;
  PyObject* maxdistance;
  PyObject* minmatchscore;
  PyObject* allowed;
  PyObject* numranges;
  PyObject* text;
  PyObject* kind;
  PyObject* score;
  PyObject* is_decorator;
  PyObject* cxtoken;
  PyObject* kind_number;
  PyObject* get_token_with_text;
  PyObject* builtins;  // the builtins module found at start-up
};

extern Names g_names;
bool make_names(PyObject* builtins);

using pyext::attr_truth;
using pyext::compare_as_operator;
using pyext::get_attr;
using pyext::item_at;

// `len(obj)`; -1 with an error set on failure.
inline Py_ssize_t length(PyObject* obj) { return PyObject_Size(obj); }

// `tok.text in rule.<container_name>`; -1 with an error set on failure.
int text_in_attr(PyObject* tok, PyObject* rule, PyObject* container_name);

// `tok.text in container`; -1 with an error set on failure.
int text_in(PyObject* tok, PyObject* container);

// `tok.is_decorator()` tested for truth; -1 with an error set on failure.
int is_decorator(PyObject* tok);

// `tok.score += rule.<increment_name>`; false with an error set on failure.
inline bool add_score(PyObject* tok, PyObject* rule, PyObject* increment_name) {
  return pyext::add_attr_from(tok, g_names.score, rule, increment_name);
}

// The global `CXtoken` of the module namespace (else a builtin), looked up
// at every use so that a caller can rebind it.
Ref cxtoken(PyObject* globals);

// Calls `visit(item)` for each item of `iterable`, through the iterator
// protocol; stops at the first failure. False with an error set on failure.
template <class Visit>
bool for_each(PyObject* iterable, Visit&& visit) {
  Ref iter = Ref::steal(PyObject_GetIter(iterable));
  if (!iter) return false;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!visit(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Keeps a possibility whose `__iadd__` applies the rule again from
// overflowing the C stack.
class RecursionGuard : public pyext::RecursionGuard {
 public:
  RecursionGuard() : pyext::RecursionGuard(" while applying a rule") {}
};

}  // namespace chronex
