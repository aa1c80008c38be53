// The four scoring rules of the date-format sensing parser and what their
// `apply` operations share.
//
// Every value an `apply` reads (attributes of the rule, the options object and
// the possibilities, `CXtoken` and its members) can run arbitrary Python, so
// each read yields a strong reference, and nothing read before a step that
// may run caller code is trusted after it (quiet.hpp).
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

// The global `CXtoken` of the module namespace (else a builtin), looked up
// at every use so that a caller can rebind it.
Ref cxtoken(PyObject* globals);

// Keeps a possibility whose `__iadd__` applies the rule again from
// overflowing the C stack.
class RecursionGuard : public pyext::RecursionGuard {
 public:
  RecursionGuard() : pyext::RecursionGuard(" while applying a rule") {}
};

}  // namespace chronex
