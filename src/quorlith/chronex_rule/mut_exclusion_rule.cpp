// CXMutExclusionRule: the entry whose possibility scores highest wins; its
// possibilities gain `posscore`, those of every other entry `negscore`.
#include <utility>
#include <vector>

#include "handles.hpp"
#include "quiet.hpp"

namespace chronex {
namespace {

// The variables of the model's `apply` that outlive a step: the loop
// variables keep their last item until they are assigned again.
struct Vars : Reads {
  Kept toklist{stretch};
  Kept tok{stretch};
};

// `for i in range(len(rule.directives)): if tok.text in rule.directives[i]:
// visit(i)`.
template <class Visit>
bool for_each_entry_holding(Vars& r, PyObject* rule, PyObject* tok, Visit&& visit) {
  const Py_ssize_t entries = r.directives.size(r.stretch, rule);
  if (entries < 0) return false;
  for (Py_ssize_t i = 0; i < entries; ++i) {
    // Both remembered and the test quiet: no caller code runs, and the
    // model's temporaries need no reference of their own.
    PyObject* known_text = r.text.remembered(r.stretch, tok);
    PyObject* known_entry =
        known_text != nullptr ? r.directives.remembered_item(r.stretch, rule, i) : nullptr;
    int holds = known_entry != nullptr ? contains_quietly(known_entry, known_text) : kUnsure;
    if (holds == kUnsure) {
      Kept text = r.text.get(r.stretch, tok);
      if (!text) return false;
      Kept entry(r.stretch, r.directives.item(r.stretch, rule, i));
      if (!entry) return false;
      holds = contains(r.stretch, entry.get(), text.get());
      text.drop();
      entry.drop();
    }
    if (holds < 0) return false;
    if (holds && !visit(i)) return false;
  }
  return true;
}

// `for toklist in options.allowed: for tok in toklist: visit(tok)`.
template <class Visit>
bool for_each_possibility(Vars& r, PyObject* options, Visit&& visit) {
  Kept allowed = r.allowed.get(r.stretch, options);
  if (!allowed) return false;
  return for_each(r.stretch, std::move(allowed), r.toklist,
                  [&](PyObject* toklist) { return for_each(r.stretch, toklist, r.tok, visit); });
}

// `a.score > b.score`.
int scores_higher(Stretch& stretch, PyObject* a, PyObject* b) {
  Kept a_score(stretch, read(stretch, a, g_names.score));
  if (!a_score) return -1;
  Kept b_score(stretch, read(stretch, b, g_names.score));
  if (!b_score) return -1;
  return compare(stretch, a_score, b_score, Py_GT);
}

// Puts `tok` in `slot` when the slot is empty or `tok` scores higher, so that
// the first seen keeps it on a tie. 1 when taken, 0 when not, -1 on failure.
int offer(Stretch& stretch, Ref& slot, PyObject* tok) {
  if (slot) {
    const int higher = scores_higher(stretch, tok, slot.get());
    if (higher <= 0) return higher;
  }
  // The possibility it held may now be freed.
  Kept::let_go(stretch, std::exchange(slot, Ref::borrow(tok)));
  return 1;
}

PyObject* apply(Operation*, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Vars r;
  Ref highest_tok;
  // Slot i holds the best possibility of entry i; `order` the entries in the
  // order they were first filled, the order the model's dictionary lets its
  // values go in.
  pyext::Handles<Ref> matchedtoks;
  std::vector<Py_ssize_t> order;
  // At return the model's frame lets its variables go in their order:
  // matchedtoks, toklist, tok, highest_tok.
  const auto finish = [&](PyObject* result) {
    for (Py_ssize_t i : order) Kept::let_go(r.stretch, std::move(matchedtoks[i]));
    r.toklist.drop();
    r.tok.drop();
    Kept::let_go(r.stretch, std::move(highest_tok));
    return result;
  };
  const bool found = for_each_possibility(r, options, [&](PyObject* tok) {
    return for_each_entry_holding(r, rule, tok, [&](Py_ssize_t i) {
      if (!matchedtoks.grow_to(static_cast<std::size_t>(i) + 1)) return false;
      if (!matchedtoks[i]) order.push_back(i);
      return offer(r.stretch, matchedtoks[i], tok) >= 0;
    });
  });
  if (!found) return finish(nullptr);
  Py_ssize_t highest_index = 0;
  for (std::size_t i = 0; i < matchedtoks.size(); ++i) {
    if (!matchedtoks[i]) continue;
    const int taken = offer(r.stretch, highest_tok, matchedtoks[i].get());
    if (taken < 0) return finish(nullptr);
    if (taken) highest_index = static_cast<Py_ssize_t>(i);
  }
  if (!highest_tok) return finish(Py_NewRef(Py_None));
  const bool scored = for_each_possibility(r, options, [&](PyObject* tok) {
    return for_each_entry_holding(r, rule, tok, [&](Py_ssize_t i) {
      return add_score(r.stretch, tok, rule, i == highest_index ? r.posscore : r.negscore);
    });
  });
  return finish(scored ? Py_NewRef(Py_None) : nullptr);
}

constexpr const char* kParams[] = {"directives", "posscore", "negscore"};
constexpr long kDefaults[] = {0, 0};
constexpr const char* kLocals[] = {"matchedtoks", "highest_tok", "highest_index",
                                   "toklist",     "tok",         "i"};

constexpr RuleSpec kSpec = {
    "CXMutExclusionRule",
    "Mutual exclusion rules indicate that a group of directives\n"
    "    probably aren't going to show up in the same date string.\n"
    "    ('%H','%I') would be an example of mutually-exclusive directives.\n"
    "    CXMutExclusionRule objects that are elements in the format_rules\n"
    "    attribute of CXoptions objects are evaluated during parsing.\n"
    "    ",
    "Constructs a CXMutExclusionRule object.\n"
    "        Positive reinforcement: The highest-scoring instance of any of the\n"
    "        specified possibilities is found and the scores for that same\n"
    "        possibility at any token where it's present is affected.\n"
    "        Negative reinforcement: The highest-scoring instance of any of the\n"
    "        specified possibilities is found and the scores for all the other\n"
    "        specified possibilities at any token where they're present are\n"
    "        affected.\n"
    "        Returns the CXMutExclusionRule object.\n"
    "        \n"
    "        :param directives: A set of directives that the rule applies to,\n"
    "            like ('%H','%I').\n",
    kParams,
    kDefaults,
    kLocals,
    apply,
};

}  // namespace

const RuleSpec& mut_exclusion_rule() { return kSpec; }

}  // namespace chronex
