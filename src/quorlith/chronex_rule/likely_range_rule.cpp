// CXLikelyRangeRule: a numeric directive gains `posscore` where every value
// met at its position lies inside the likely range, `negscore` elsewhere.
#include "quiet.hpp"

namespace chronex {
namespace {

// `tok.kind == CXtoken.KIND_NUMBER and tok.text in rule.directives` when
// the possibility's attributes are read in place, what they are compared
// with is remembered, and the tests are quiet: then no caller code runs, and
// the model's temporaries need no reference of their own. kUnsure when it
// takes the generic steps.
int qualifies_quietly(Reads& r, PyObject* rule, PyObject* tok) {
  PyObject* kind = g_token_slots.kind.find(tok, g_names.kind);
  PyObject* number = r.kind_number.remembered(r.stretch);
  if (kind == nullptr || number == nullptr || !quiet_comparison(kind, number)) return kUnsure;
  const int numeric = compare(r.stretch, kind, number, Py_EQ);
  if (numeric <= 0) return numeric;
  return r.directives.has_quietly(r.stretch, rule, g_token_slots.text.find(tok, g_names.text));
}

// `tok.kind == CXtoken.KIND_NUMBER and tok.text in rule.directives`.
int qualifies(Operation* op, Reads& r, PyObject* rule, PyObject* tok) {
  const int quiet = qualifies_quietly(r, rule, tok);
  if (quiet != kUnsure) return quiet;
  Kept kind(r.stretch, read(r.stretch, tok, g_names.kind));
  if (!kind) return -1;
  const int numeric = r.kind_number.equals(r.stretch, op->globals, kind);
  if (numeric <= 0) return numeric;
  Kept text(r.stretch, read(r.stretch, tok, g_names.text));
  if (!text) return -1;
  return r.directives.has(r.stretch, rule, text);
}

// `options.numranges[index][bound] <op> rule.likelyrange[bound]`.
int within_bound(Reads& r, PyObject* rule, PyObject* options, Py_ssize_t index, Py_ssize_t bound,
                 int op) {
  // All remembered or read in place, and the comparison quiet: no caller
  // code runs, and the model's temporaries need no reference of their own.
  PyObject* known_value =
      item_in_place(r.numranges.remembered_item(r.stretch, options, index), bound);
  PyObject* known_limit =
      known_value != nullptr ? r.likelyrange.remembered_item(r.stretch, rule, bound) : nullptr;
  if (known_limit != nullptr && quiet_comparison(known_value, known_limit)) {
    return compare(r.stretch, known_value, known_limit, op);
  }
  Kept range(r.stretch, r.numranges.item(r.stretch, options, index));
  if (!range) return -1;
  Kept value(r.stretch, item_at(r.stretch, range.get(), bound));
  range.drop();
  if (!value) return -1;
  Kept limit(r.stretch, r.likelyrange.item(r.stretch, rule, bound));
  if (!limit) return -1;
  return compare(r.stretch, value, limit, op);
}

PyObject* apply(Operation* op, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Reads r;
  // The model's loop variable: its last possibility lives until the return.
  Kept tok(r.stretch);
  const Py_ssize_t toklist_count = r.allowed.size(r.stretch, options);
  if (toklist_count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < toklist_count; ++i) {
    Kept toklist(r.stretch, r.allowed.item(r.stretch, options, i));
    if (!toklist) return nullptr;
    const bool ok = for_each(r.stretch, std::move(toklist), tok, [&](PyObject* possibility) {
      const int listed = qualifies(op, r, rule, possibility);
      if (listed <= 0) return listed == 0;
      int inside = within_bound(r, rule, options, i, 0, Py_GE);
      if (inside > 0) inside = within_bound(r, rule, options, i, 1, Py_LE);
      if (inside < 0) return false;
      return add_score(r.stretch, possibility, rule, inside ? r.posscore : r.negscore);
    });
    if (!ok) return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"directives", "likelyrange", "posscore", "negscore"};
constexpr long kDefaults[] = {0, 0};
constexpr const char* kLocals[] = {"toklist_count", "i", "tok"};

constexpr RuleSpec kSpec = {
    "CXLikelyRangeRule",
    "Likely range rules mean that a numeric directive is most\n"
    "    likely to be present for only a subset of its strictly possible\n"
    "    values.\n"
    "    CXLikelyRangeRule objects that are elements in the format_rules\n"
    "    attribute of CXoptions objects are evaluated during parsing.\n"
    "    ",
    "Constructs a CXLikelyRangeRule object.\n"
    "        Positive reinforcement: The scores of specified directives where\n"
    "        the encountered values are all within the likely range are\n"
    "        affected.\n"
    "        Negative reinforcement: The scores of specified directives where\n"
    "        any of the encountered values lie outside the likely range are\n"
    "        affected.\n"
    "        Returns the CXLikelyRangeRule object.\n"
    "        \n"
    "        :param directives: A directive or set of directives that the rule\n"
    "            applies to, like '%S'.\n"
    "        :param likelyrange: Min and max range that any values for the\n"
    "            specified directives are likely to be within. Should be indexed -\n"
    "            recommended you use a tuple, like (0, 59). The value at index 0\n"
    "            will be considered the minimum and index 1 the maximum. The\n"
    "            range is inclusive.\n",
    kParams,
    kDefaults,
    kLocals,
    apply,
};

}  // namespace

const RuleSpec& likely_range_rule() { return kSpec; }

}  // namespace chronex
