// CXDelimiterRule: directives next to a delimiter position gain `posscore`,
// those elsewhere `negscore`.
#include "rules.hpp"

namespace chronex {
namespace {

// Appends the possibility list of position `index` to `adjacent` unless an
// equal one is there already.
bool mark_adjacent(PyObject* options, Py_ssize_t index, PyObject* adjacent) {
  Ref allowed = get_attr(options, g_names.allowed);
  if (!allowed) return false;
  Ref toklist = item_at(allowed.get(), index);
  if (!toklist) return false;
  const int present = PySequence_Contains(adjacent, toklist.get());
  if (present < 0) return false;
  return present || PyList_Append(adjacent, toklist.get()) == 0;
}

// Phase one: every position next to one holding a delimiter, for every
// delimiter, pooled before any score changes.
bool collect_adjacent(Operation* op, PyObject* rule, PyObject* options, PyObject* adjacent) {
  Ref delimiters = get_attr(rule, g_names.delimiters);
  if (!delimiters) return false;
  return for_each(delimiters.get(), [&](PyObject* delimiter) {
    Ref allowed = get_attr(options, g_names.allowed);
    if (!allowed) return false;
    const Py_ssize_t toklist_count = length(allowed.get());
    if (toklist_count < 0) return false;
    for (Py_ssize_t i = 0; i < toklist_count; ++i) {
      Ref cls = cxtoken(op->globals);
      if (!cls) return false;
      Ref lookup = get_attr(cls.get(), g_names.get_token_with_text);
      if (!lookup) return false;
      allowed = get_attr(options, g_names.allowed);
      if (!allowed) return false;
      Ref toklist = item_at(allowed.get(), i);
      if (!toklist) return false;
      Ref found = Ref::steal(
          PyObject_CallFunctionObjArgs(lookup.get(), toklist.get(), delimiter, nullptr));
      if (!found) return false;
      const int is_delimiter = PyObject_IsTrue(found.get());
      if (is_delimiter < 0) return false;
      if (!is_delimiter) continue;
      if (i > 0 && !mark_adjacent(options, i - 1, adjacent)) return false;
      if (i < toklist_count - 1 && !mark_adjacent(options, i + 1, adjacent)) return false;
    }
    return true;
  });
}

// Phase two: each listed directive gets at most one increment.
bool score_positions(PyObject* rule, PyObject* options, PyObject* adjacent) {
  Ref allowed = get_attr(options, g_names.allowed);
  if (!allowed) return false;
  return for_each(allowed.get(), [&](PyObject* toklist) {
    const int is_adjacent = PySequence_Contains(adjacent, toklist);
    if (is_adjacent < 0) return false;
    PyObject* increment = is_adjacent ? g_names.posscore : g_names.negscore;
    const int active = attr_truth(rule, increment);
    if (active <= 0) return active == 0;
    return for_each(toklist, [&](PyObject* tok) {
      const int listed = text_in_attr(tok, rule, g_names.directives);
      if (listed <= 0) return listed == 0;
      return add_score(tok, rule, increment);
    });
  });
}

PyObject* apply(Operation* op, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Ref adjacent = Ref::steal(PyList_New(0));
  if (!adjacent) return nullptr;
  if (!collect_adjacent(op, rule, options, adjacent.get())) return nullptr;
  if (!score_positions(rule, options, adjacent.get())) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"directives", "delimiters", "posscore", "negscore"};
constexpr long kDefaults[] = {0, 0};
constexpr const char* kLocals[] = {"adjacent", "delimiter", "toklist_count", "i", "toklist",
                                   "tok"};

constexpr RuleSpec kSpec = {
    "CXDelimiterRule",
    "Delimiter rules mean that if some tokens are separated by a\n"
    "    delimiter, assumptions can be made for what those tokens represent.\n"
    "    CXDelimiterRule objects that are elements in the format_rules\n"
    "    attribute of CXoptions objects are evaluated during parsing.\n"
    "    ",
    "Constructs a CXDelimiterRule object.\n"
    "        Positive reinforcement: The scores of specified possibilities that\n"
    "        are adjacent to one or more tokens where any of the specified\n"
    "        delimiters are a possibility are affected.\n"
    "        Negative reinforcement: The scores of specified possibilities that\n"
    "        are not adjacent any tokens where any of the specified delimiters\n"
    "        are a possibility are affected.\n"
    "        Returns the CXDelimiterRule object.\n"
    "        \n"
    "        :param directives: A directive or set of directives that the rule\n"
    "            applies to, like ('%H','%I','%M','%S').\n"
    "        :param delimiters: A delimiter or set of delimiters that the rule \n"
    "            applies to, like ':'.\n",
    kParams,
    kDefaults,
    kLocals,
    apply,
};

}  // namespace

const RuleSpec& delimiter_rule() { return kSpec; }

}  // namespace chronex
