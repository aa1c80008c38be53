// CXPatternRule: possibilities that make up a complete instance of the
// sequence gain `posscore`; directives the sequence names that belong to no
// instance gain `negscore`.
#include "rules.hpp"

namespace chronex {
namespace {

// The walk's working state; the two lists are private to one application.
struct Walk {
  Py_ssize_t onarg = 0;
  Py_ssize_t counter = 0;
  Ref ordered_toks_current;
  Ref ordered_toks;
};

// Drops a partial instance whose next element came too late.
bool check_gap(PyObject* rule, Walk& walk) {
  if (PyList_GET_SIZE(walk.ordered_toks_current.get()) == 0) return true;
  ++walk.counter;
  Ref counter = Ref::steal(PyLong_FromSsize_t(walk.counter));
  if (!counter) return false;
  Ref maxdistance = get_attr(rule, g_names.maxdistance);
  if (!maxdistance) return false;
  const int too_far = compare_as_operator(counter.get(), maxdistance.get(), Py_GT);
  if (too_far <= 0) return too_far == 0;
  walk.onarg = 0;
  walk.counter = 0;
  walk.ordered_toks_current = Ref::steal(PyList_New(0));
  return static_cast<bool>(walk.ordered_toks_current);
}

// `(tok.score >= rule.minmatchscore or tok.is_decorator())
//  and tok.text in rule.sequence[onarg]`.
int matches(PyObject* rule, PyObject* tok, Py_ssize_t onarg) {
  Ref score = get_attr(tok, g_names.score);
  if (!score) return -1;
  Ref minmatchscore = get_attr(rule, g_names.minmatchscore);
  if (!minmatchscore) return -1;
  int eligible = compare_as_operator(score.get(), minmatchscore.get(), Py_GE);
  if (eligible == 0) eligible = is_decorator(tok);
  if (eligible <= 0) return eligible;
  Ref text = get_attr(tok, g_names.text);
  if (!text) return -1;
  Ref sequence = get_attr(rule, g_names.sequence);
  if (!sequence) return -1;
  Ref element = item_at(sequence.get(), onarg);
  if (!element) return -1;
  return PySequence_Contains(element.get(), text.get());
}

bool visit_position(PyObject* rule, PyObject* toklist, Walk& walk) {
  if (!check_gap(rule, walk)) return false;
  Py_ssize_t foundtok = 0;
  const bool ok = for_each(toklist, [&](PyObject* tok) {
    const int match = matches(rule, tok, walk.onarg);
    if (match <= 0) return match == 0;
    ++foundtok;
    return PyList_Append(walk.ordered_toks_current.get(), tok) == 0;
  });
  if (!ok || foundtok == 0) return ok;
  ++walk.onarg;
  walk.counter = 0;
  Ref sequence = get_attr(rule, g_names.sequence);
  if (!sequence) return false;
  const Py_ssize_t elements = length(sequence.get());
  if (elements < 0) return false;
  if (walk.onarg != elements) return true;
  // A completed instance stays in the current list, so an instance chained
  // right after it counts it again.
  walk.onarg = 0;
  PyObject* done = walk.ordered_toks.get();
  return PyList_SetSlice(done, PyList_GET_SIZE(done), PyList_GET_SIZE(done),
                         walk.ordered_toks_current.get()) == 0;
}

bool reinforce_instances(PyObject* rule, PyObject* ordered_toks) {
  const int active = attr_truth(rule, g_names.posscore);
  if (active <= 0) return active == 0;
  // The list is private and only grows during the walk, so plain indexing is
  // safe; each possibility is held while its score is raised.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered_toks); ++i) {
    Ref tok = Ref::borrow(PyList_GET_ITEM(ordered_toks, i));
    if (!add_score(tok.get(), rule, g_names.posscore)) return false;
  }
  return true;
}

bool penalise_unmatched(PyObject* rule, PyObject* options, PyObject* ordered_toks) {
  const int active = attr_truth(rule, g_names.negscore);
  if (active <= 0) return active == 0;
  Ref allowed = get_attr(options, g_names.allowed);
  if (!allowed) return false;
  return for_each(allowed.get(), [&](PyObject* toklist) {
    return for_each(toklist, [&](PyObject* tok) {
      const int literal = is_decorator(tok);
      if (literal != 0) return literal > 0;
      Ref sequence = get_attr(rule, g_names.sequence);
      if (!sequence) return false;
      return for_each(sequence.get(), [&](PyObject* directive) {
        const int named = text_in(tok, directive);
        if (named <= 0) return named == 0;
        const int matched = PySequence_Contains(ordered_toks, tok);
        if (matched != 0) return matched > 0;
        return add_score(tok, rule, g_names.negscore);
      });
    });
  });
}

PyObject* apply(Operation*, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Walk walk;
  walk.ordered_toks_current = Ref::steal(PyList_New(0));
  walk.ordered_toks = Ref::steal(PyList_New(0));
  if (!walk.ordered_toks_current || !walk.ordered_toks) return nullptr;
  Ref allowed = get_attr(options, g_names.allowed);
  if (!allowed) return nullptr;
  const bool walked = for_each(
      allowed.get(), [&](PyObject* toklist) { return visit_position(rule, toklist, walk); });
  if (!walked) return nullptr;
  if (!reinforce_instances(rule, walk.ordered_toks.get())) return nullptr;
  if (!penalise_unmatched(rule, options, walk.ordered_toks.get())) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"sequence", "maxdistance", "minmatchscore", "posscore",
                                   "negscore"};
constexpr long kDefaults[] = {1, 0, 0, 0};
constexpr const char* kLocals[] = {"onarg",   "counter", "ordered_toks_current", "ordered_toks",
                                   "toklist", "foundtok", "tok",                 "directive"};

constexpr RuleSpec kSpec = {
    "CXPatternRule",
    "Pattern rules inform the parser that tokens commonly show\n"
    "    up in the sequence provided. ('%m','/','%d','/',('%y','%Y'))\n"
    "    would be one example of such a sequence.\n"
    "    CXPatternRule objects that are elements in the format_rules\n"
    "    attribute of CXoptions objects are evaluated during parsing.\n"
    "    ",
    "Constructs a CXPatternRule object.\n"
    "        Positive reinforcement: The scores of possibilities comprising\n"
    "        a complete sequence as specified are affected. Wildcard tokens\n"
    "        between specified tokens in the sequence do not have their scores\n"
    "        affected.\n"
    "        Negative reinforcement: The scores of directive possibilities\n"
    "        found in the sequence that were not found to be part of any\n"
    "        instance of the sequence are affected. Scores of non-directive\n"
    "        token possibilities are not affected.\n"
    "        Returns the CXPatternRule object.\n"
    "        \n"
    "        :param sequence: A set of token possibilities, like\n"
    "            ('%H',':','%M',':','%S').\n"
    "        :param maxdistance: (optional) How many wildcard tokens are allowed\n"
    "            to be in between those defined in the sequence. For example,\n"
    "            the sequence ('%H',':','%M') with a maxdistance of 1 would\n"
    "            match %H:%M but not %H.%M. The sequence ('%H','%M') with a\n"
    "            maxdistance of 2 would match both. Defaults to 1.\n"
    "        :param minmatchscore: (optional) The minimum score a directive\n"
    "            may have to be considered a potential member of the sequence.\n"
    "            (Does not apply to non-directive possibilities - those will\n"
    "            count at any score.) Defaults to 0.\n",
    kParams,
    kDefaults,
    kLocals,
    apply,
};

}  // namespace

const RuleSpec& pattern_rule() { return kSpec; }

}  // namespace chronex
