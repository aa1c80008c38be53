// CXPatternRule: possibilities that make up a complete instance of the
// sequence gain `posscore`; directives the sequence names that belong to no
// instance gain `negscore`.
#include "quiet.hpp"

namespace chronex {
namespace {

// The walk's working state, in the model's variables; the two lists are
// private to one application.
struct Walk : Reads {
  // Index into the rule's sequence of the element the next position must match; it returns to 0
  // when an instance completes or a partial one is dropped.
  Py_ssize_t onarg = 0;
  // Positions visited since the last match while an instance is partial; `check_gap` compares it
  // with `maxdistance`.
  Py_ssize_t counter = 0;
  // Possibilities of the instance being built. After completion it is not emptied, so it can hold
  // several chained instances.
  Kept ordered_toks_current{stretch};
  // Every completed instance's possibilities, appended in order. A possibility can appear more
  // than once, and `reinforce_instances` scores each appearance.
  Kept ordered_toks{stretch};
  Kept toklist{stretch};
  Kept tok{stretch};
  Kept directive{stretch};
};

// A new private list; making it may run the collector.
Ref new_list(Stretch& stretch) {
  // Allocating a collected object may run the collector and so caller code. Counting it makes each
  // `Held` read its value again.
  stretch.touched();
  return Ref::steal(PyList_New(0));
}

// Drops a partial instance whose next element came too late.
bool check_gap(PyObject* rule, Walk& walk) {
  // With no partial instance there is no gap to measure, and the counter stays put.
  if (PyList_GET_SIZE(walk.ordered_toks_current.get()) == 0) return true;
  ++walk.counter;
  Kept counter(walk.stretch, Ref::steal(PyLong_FromSsize_t(walk.counter)));
  if (!counter) return false;
  // The result is 1, 0 or -1. Trace with maxdistance 1: a match sets counter to 0; the next
  // position makes it 1 (kept); a second unmatched position makes it 2 > 1, and the partial
  // instance is dropped.
  const int too_far = walk.maxdistance.compared(walk.stretch, counter, rule, Py_GT);
  if (too_far <= 0) return too_far == 0;
  walk.onarg = 0;
  walk.counter = 0;
  Ref fresh = new_list(walk.stretch);
  if (!fresh) return false;
  // `assign` lets the old list go after binding the fresh one. Freeing it may count a step in the
  // stretch.
  walk.ordered_toks_current.assign(std::move(fresh));
  return true;
}

// `(tok.score >= rule.minmatchscore or tok.is_decorator())
//  and tok.text in rule.sequence[onarg]`.
//
// Where an operand is read in place or remembered and the test is quiet, no
// caller code runs, and the model's temporaries need no reference of their
// own.
int matches(PyObject* rule, PyObject* tok, Walk& walk) {
  Stretch& stretch = walk.stretch;
  // Borrowed without running code; null when the score can't be read in place.
  PyObject* known_score = g_token_slots.score.find(tok, g_names.score);
  PyObject* least = walk.minmatchscore.remembered(stretch, rule);
  int eligible;
  // Only numbers or exact texts on both sides let the comparison run with borrowed operands.
  if (known_score != nullptr && least != nullptr && quiet_comparison(known_score, least)) {
    eligible = compare(stretch, known_score, least, Py_GE);
  } else {
    Kept score(stretch, read(stretch, tok, g_names.score));
    if (!score) return -1;
    eligible = walk.minmatchscore.compared(stretch, score, rule, Py_GE);
  }
  // Like Python's `or`, `is_decorator` runs only when the score test gives exactly 0; -1 passes
  // straight through.
  if (eligible == 0) eligible = is_decorator(stretch, tok);
  if (eligible <= 0) return eligible;
  PyObject* known_text = g_token_slots.text.find(tok, g_names.text);
  // The remembered element is sought only when the text was read in place. Otherwise both operands
  // go through the generic path.
  PyObject* known_element =
      known_text != nullptr ? walk.sequence.remembered_item(stretch, rule, walk.onarg) : nullptr;
  const int quiet =
      known_element != nullptr ? contains_quietly(known_element, known_text) : kUnsure;
  if (quiet != kUnsure) return quiet;
  Kept text(stretch, read(stretch, tok, g_names.text));
  if (!text) return -1;
  Kept element(stretch, walk.sequence.item(stretch, rule, walk.onarg));
  if (!element) return -1;
  const int found = contains(stretch, element.get(), text.get());
  // The text is let go before the element, in the model's order for its temporaries.
  text.drop();
  element.drop();
  return found;
}

// Handles one position of `allowed`. Every matching possibility there is added to the current
// list, and the sequence advances by at most one element per position.
bool visit_position(PyObject* rule, PyObject* toklist, Walk& walk) {
  if (!check_gap(rule, walk)) return false;
  Py_ssize_t foundtok = 0;
  const bool ok = for_each(walk.stretch, toklist, walk.tok, [&](PyObject* tok) {
    const int match = matches(rule, tok, walk);
    // 0 skips the possibility; -1 stops the walk with the error set.
    if (match <= 0) return match == 0;
    ++foundtok;
    return PyList_Append(walk.ordered_toks_current.get(), tok) == 0;
  });
  // Without a match, `onarg` and `counter` are left for the next `check_gap`.
  if (!ok || foundtok == 0) return ok;
  ++walk.onarg;
  walk.counter = 0;
  // The length is read at each match, so a changing sequence is seen.
  const Py_ssize_t elements = walk.sequence.size(walk.stretch, rule);
  if (elements < 0) return false;
  // Example: a three-element sequence completes when `onarg` reaches 3.
  if (walk.onarg != elements) return true;
  // A completed instance stays in the current list, so an instance chained
  // right after it counts it again.
  walk.onarg = 0;
  PyObject* done = walk.ordered_toks.get();
  // Inserting at the end acts as `extend`: the whole current list, including any earlier chained
  // instances, is added.
  return PyList_SetSlice(done, PyList_GET_SIZE(done), PyList_GET_SIZE(done),
                         walk.ordered_toks_current.get()) == 0;
}

bool reinforce_instances(PyObject* rule, Walk& walk) {
  // A false `posscore` (default 0) skips reinforcement; -1 propagates.
  const int on = walk.posscore.truth(walk.stretch, rule);
  if (on <= 0) return on == 0;
  // The list is private: its iterator and this walk see the same items.
  return for_each(walk.stretch, walk.ordered_toks.get(), walk.tok,
                  [&](PyObject* tok) { return add_score(walk.stretch, tok, rule, walk.posscore); });
}

// Every non-decorator possibility is tested against each element of the sequence. A match that is
// in no instance gains `negscore` once per element whose test finds its text.
bool penalise_unmatched(PyObject* rule, PyObject* options, Walk& walk) {
  Stretch& stretch = walk.stretch;
  const int on = walk.negscore.truth(stretch, rule);
  if (on <= 0) return on == 0;
  Kept allowed = walk.allowed.get(stretch, options);
  if (!allowed) return false;
  return for_each(stretch, std::move(allowed), walk.toklist, [&](PyObject* toklist) {
    return for_each(stretch, toklist, walk.tok, [&](PyObject* tok) {
      const int literal = is_decorator(stretch, tok);
      // 1 skips decorators, and -1 fails.
      if (literal != 0) return literal > 0;
      // Read again for each possibility; `Held` gives back the remembered value while nothing has
      // run.
      Kept sequence = walk.sequence.get(stretch, rule);
      if (!sequence) return false;
      return for_each(stretch, std::move(sequence), walk.directive, [&](PyObject* directive) {
        // A remembered text and a quiet test: no reference of its own.
        PyObject* known_text = walk.text.remembered(stretch, tok);
        int named = known_text != nullptr ? contains_quietly(directive, known_text) : kUnsure;
        if (named == kUnsure) {
          Kept text = walk.text.get(stretch, tok);
          if (!text) return false;
          // For a text element this is a substring test; for a tuple such as ('%y','%Y') it is
          // membership.
          named = contains(stretch, directive, text.get());
          text.drop();
        }
        if (named <= 0) return named == 0;
        // Membership uses identity, then equality, against the possibilities gathered by
        // `walk_all`'s walk.
        const int matched = holds(stretch, walk.ordered_toks.get(), tok);
        if (matched != 0) return matched > 0;
        return add_score(stretch, tok, rule, walk.negscore);
      });
    });
  });
}

// Penalising needs the finished `ordered_toks`, so it runs last. `&&` stops at the first failure,
// leaving its error set.
bool walk_all(PyObject* rule, PyObject* options, Walk& walk) {
  Ref current = new_list(walk.stretch);
  if (!current) return false;
  walk.ordered_toks_current.assign(std::move(current));
  Ref done = new_list(walk.stretch);
  if (!done) return false;
  walk.ordered_toks.assign(std::move(done));
  Kept allowed = walk.allowed.get(walk.stretch, options);
  if (!allowed) return false;
  const bool walked =
      for_each(walk.stretch, std::move(allowed), walk.toklist,
               [&](PyObject* toklist) { return visit_position(rule, toklist, walk); });
  return walked && reinforce_instances(rule, walk) && penalise_unmatched(rule, options, walk);
}

// `params[0]` is the rule and `params[1]` the options. The result is None, or null with an error
// set.
PyObject* apply(Operation*, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Walk walk;
  const bool done = walk_all(rule, options, walk);
  // At return the model's frame lets its variables go in their order.
  walk.ordered_toks_current.drop();
  walk.ordered_toks.drop();
  walk.toklist.drop();
  walk.tok.drop();
  walk.directive.drop();
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"sequence", "maxdistance", "minmatchscore", "posscore",
                                   "negscore"};
// Four values for five parameters. The docstring's defaults (maxdistance 1, minmatchscore 0) line
// up with them taken from `maxdistance` on.
constexpr long kDefaults[] = {1, 0, 0, 0};
// The model's locals. `foundtok` is a C++ local in `visit_position`, and `onarg` and `counter` are
// plain integers.
constexpr const char* kLocals[] = {"onarg",        "counter",  "ordered_toks_current",
                                   "ordered_toks", "toklist",  "foundtok",
                                   "tok",          "directive"};

// Ties the rule's name, docstrings, parameters, defaults, locals and `apply` together.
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

// Returns the spec for this rule, with static lifetime.
const RuleSpec& pattern_rule() { return kSpec; }

}  // namespace chronex
