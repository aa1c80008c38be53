// CXPatternRule: possibilities that make up a complete instance of the
// sequence gain `posscore`; directives the sequence names that belong to no
// instance gain `negscore`.
#include "quiet.hpp"

namespace chronex {
namespace {

// The walk's working state; the two lists are private to one application.
struct Walk : Reads {
  Py_ssize_t onarg = 0;
  Py_ssize_t counter = 0;
  Ref ordered_toks_current;
  Ref ordered_toks;
};

// A new private list; making it may run the collector.
Ref new_list(Stretch& stretch) {
  stretch.touched();
  return Ref::steal(PyList_New(0));
}

// Drops a partial instance whose next element came too late.
bool check_gap(PyObject* rule, Walk& walk) {
  if (PyList_GET_SIZE(walk.ordered_toks_current.get()) == 0) return true;
  ++walk.counter;
  Ref counter = Ref::steal(PyLong_FromSsize_t(walk.counter));
  if (!counter) return false;
  PyObject* maxdistance = walk.maxdistance.get(walk.stretch, rule);
  if (!maxdistance) return false;
  const int too_far = compare(walk.stretch, counter.get(), maxdistance, Py_GT);
  if (too_far <= 0) return too_far == 0;
  walk.onarg = 0;
  walk.counter = 0;
  walk.ordered_toks_current = new_list(walk.stretch);
  return static_cast<bool>(walk.ordered_toks_current);
}

// `(tok.score >= rule.minmatchscore or tok.is_decorator())
//  and tok.text in rule.sequence[onarg]`.
int matches(PyObject* rule, PyObject* tok, Walk& walk) {
  Stretch& stretch = walk.stretch;
  int eligible;
  {
    Kept score(stretch, read(stretch, tok, g_names.score));
    if (!score) return -1;
    PyObject* minmatchscore = walk.minmatchscore.get(stretch, rule);
    if (!minmatchscore) return -1;
    eligible = compare(stretch, score.get(), minmatchscore, Py_GE);
  }
  if (eligible == 0) eligible = is_decorator(stretch, tok);
  if (eligible <= 0) return eligible;
  Kept text(stretch, read(stretch, tok, g_names.text));
  if (!text) return -1;
  PyObject* sequence = walk.sequence.get(stretch, rule);
  if (!sequence) return -1;
  Kept element(stretch, item_at(stretch, sequence, walk.onarg));
  if (!element) return -1;
  return contains(stretch, element.get(), text.get());
}

bool visit_position(PyObject* rule, PyObject* toklist, Walk& walk) {
  if (!check_gap(rule, walk)) return false;
  Py_ssize_t foundtok = 0;
  const bool ok = for_each(walk.stretch, toklist, [&](PyObject* tok) {
    const int match = matches(rule, tok, walk);
    if (match <= 0) return match == 0;
    ++foundtok;
    return PyList_Append(walk.ordered_toks_current.get(), tok) == 0;
  });
  if (!ok || foundtok == 0) return ok;
  ++walk.onarg;
  walk.counter = 0;
  PyObject* sequence = walk.sequence.get(walk.stretch, rule);
  if (!sequence) return false;
  const Py_ssize_t elements = length(walk.stretch, sequence);
  if (elements < 0) return false;
  if (walk.onarg != elements) return true;
  // A completed instance stays in the current list, so an instance chained
  // right after it counts it again.
  walk.onarg = 0;
  PyObject* done = walk.ordered_toks.get();
  return PyList_SetSlice(done, PyList_GET_SIZE(done), PyList_GET_SIZE(done),
                         walk.ordered_toks_current.get()) == 0;
}

bool reinforce_instances(PyObject* rule, Walk& walk) {
  PyObject* posscore = walk.posscore.get(walk.stretch, rule);
  if (!posscore) return false;
  const int active = truth(walk.stretch, posscore);
  if (active <= 0) return active == 0;
  // The list is private and only grows during the walk, so plain indexing is
  // safe; each possibility is held while its score is raised.
  PyObject* ordered_toks = walk.ordered_toks.get();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered_toks); ++i) {
    Kept tok(walk.stretch, Ref::borrow(PyList_GET_ITEM(ordered_toks, i)));
    if (!add_score(walk.stretch, tok.get(), rule, walk.posscore)) return false;
  }
  return true;
}

bool penalise_unmatched(PyObject* rule, PyObject* options, Walk& walk) {
  Stretch& stretch = walk.stretch;
  PyObject* negscore = walk.negscore.get(stretch, rule);
  if (!negscore) return false;
  const int active = truth(stretch, negscore);
  if (active <= 0) return active == 0;
  PyObject* allowed = walk.allowed.get(stretch, options);
  if (!allowed) return false;
  return for_each(stretch, allowed, [&](PyObject* toklist) {
    return for_each(stretch, toklist, [&](PyObject* tok) {
      const int literal = is_decorator(stretch, tok);
      if (literal != 0) return literal > 0;
      PyObject* sequence = walk.sequence.get(stretch, rule);
      if (!sequence) return false;
      return for_each(stretch, sequence, [&](PyObject* directive) {
        PyObject* text = walk.text.get(stretch, tok);
        if (!text) return false;
        const int named = contains(stretch, directive, text);
        if (named <= 0) return named == 0;
        const int matched = holds(stretch, walk.ordered_toks.get(), tok);
        if (matched != 0) return matched > 0;
        return add_score(stretch, tok, rule, walk.negscore);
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
  walk.ordered_toks_current = new_list(walk.stretch);
  walk.ordered_toks = new_list(walk.stretch);
  if (!walk.ordered_toks_current || !walk.ordered_toks) return nullptr;
  PyObject* allowed = walk.allowed.get(walk.stretch, options);
  if (!allowed) return nullptr;
  const bool walked = for_each(walk.stretch, allowed, [&](PyObject* toklist) {
    return visit_position(rule, toklist, walk);
  });
  if (!walked) return nullptr;
  if (!reinforce_instances(rule, walk)) return nullptr;
  if (!penalise_unmatched(rule, options, walk)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"sequence", "maxdistance", "minmatchscore", "posscore",
                                   "negscore"};
constexpr long kDefaults[] = {1, 0, 0, 0};
constexpr const char* kLocals[] = {"onarg",        "counter",  "ordered_toks_current",
                                   "ordered_toks", "toklist",  "foundtok",
                                   "tok",          "directive"};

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
