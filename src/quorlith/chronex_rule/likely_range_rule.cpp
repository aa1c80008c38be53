// CXLikelyRangeRule: a numeric directive gains `posscore` where every value
// met at its position lies inside the likely range, `negscore` elsewhere.
#include "rules.hpp"

namespace chronex {
namespace {

// `tok.kind == CXtoken.KIND_NUMBER and tok.text in rule.directives`.
int qualifies(Operation* op, PyObject* rule, PyObject* tok) {
  Ref kind = get_attr(tok, g_names.kind);
  if (!kind) return -1;
  Ref cls = cxtoken(op->globals);
  if (!cls) return -1;
  Ref number = get_attr(cls.get(), g_names.kind_number);
  if (!number) return -1;
  const int numeric = compare_as_operator(kind.get(), number.get(), Py_EQ);
  if (numeric <= 0) return numeric;
  return text_in_attr(tok, rule, g_names.directives);
}

// `options.numranges[index][bound] <op> rule.likelyrange[bound]`.
int within_bound(PyObject* rule, PyObject* options, Py_ssize_t index, Py_ssize_t bound, int op) {
  Ref numranges = get_attr(options, g_names.numranges);
  if (!numranges) return -1;
  Ref range = item_at(numranges.get(), index);
  if (!range) return -1;
  Ref value = item_at(range.get(), bound);
  if (!value) return -1;
  Ref likelyrange = get_attr(rule, g_names.likelyrange);
  if (!likelyrange) return -1;
  Ref limit = item_at(likelyrange.get(), bound);
  if (!limit) return -1;
  return compare_as_operator(value.get(), limit.get(), op);
}

PyObject* apply(Operation* op, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Ref allowed = get_attr(options, g_names.allowed);
  if (!allowed) return nullptr;
  const Py_ssize_t toklist_count = length(allowed.get());
  if (toklist_count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < toklist_count; ++i) {
    allowed = get_attr(options, g_names.allowed);
    if (!allowed) return nullptr;
    Ref toklist = item_at(allowed.get(), i);
    if (!toklist) return nullptr;
    const bool ok = for_each(toklist.get(), [&](PyObject* tok) {
      const int listed = qualifies(op, rule, tok);
      if (listed <= 0) return listed == 0;
      int inside = within_bound(rule, options, i, 0, Py_GE);
      if (inside > 0) inside = within_bound(rule, options, i, 1, Py_LE);
      if (inside < 0) return false;
      return add_score(tok, rule, inside ? g_names.posscore : g_names.negscore);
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
