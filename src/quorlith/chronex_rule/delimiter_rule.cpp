// CXDelimiterRule: directives next to a delimiter position gain `posscore`,
// those elsewhere `negscore`.
#include "quiet.hpp"

namespace chronex {
namespace {

// The variables of the model's `apply` that outlive a step.
struct Vars : Reads {
  Kept delimiter{stretch};
  Kept before{stretch};
  Kept after{stretch};
  Kept toklist{stretch};
  Kept tok{stretch};
};

// `var = options.allowed[index]; if var not in adjacent: adjacent.append(var)`.
bool mark_adjacent(Vars& r, PyObject* options, Py_ssize_t index, PyObject* adjacent, Kept& var) {
  Ref toklist = r.allowed.item(r.stretch, options, index);
  if (!toklist) return false;
  var.assign(std::move(toklist));
  const int present = holds(r.stretch, adjacent, var.get());
  if (present < 0) return false;
  return present || PyList_Append(adjacent, var.get()) == 0;
}

// `CXtoken.get_token_with_text(options.allowed[index], delimiter)` tested
// for truth.
int has_delimiter(Operation* op, Vars& r, PyObject* options, Py_ssize_t index) {
  // The class, the bound lookup and the call may all run caller code.
  r.stretch.touched();
  Kept cls(r.stretch, cxtoken(op->globals));
  if (!cls) return -1;
  // A class method is called as its function with the class first, which
  // is what its bound method would do; the bound method holds both.
  static ClassMethodSlot slot;
  Kept function(r.stretch, Ref::borrow(slot.find(cls.get(), g_names.get_token_with_text)));
  Kept lookup(r.stretch);
  if (!function) {
    lookup.assign(pyext::get_attr(cls.get(), g_names.get_token_with_text));
    if (!lookup) return -1;
    // The model's class is a temporary: what it bound holds what it needs.
    cls.drop();
  }
  Kept toklist(r.stretch, r.allowed.item(r.stretch, options, index));
  if (!toklist) return -1;
  r.stretch.touched();
  PyObject* args[] = {cls.get(), toklist.get(), r.delimiter.get()};
  Ref found = Ref::steal(function ? PyObject_Vectorcall(function.get(), args, 3, nullptr)
                                  : PyObject_Vectorcall(lookup.get(), args + 1, 2, nullptr));
  // The call lets go of what it was called with before its result is tested.
  function.drop();
  lookup.drop();
  cls.drop();
  toklist.drop();
  if (!found) return -1;
  return truth(r.stretch, Kept(r.stretch, std::move(found)).get());
}

// Phase one: every position next to one holding a delimiter, for every
// delimiter, pooled before any score changes.
bool collect_adjacent(Operation* op, Vars& r, PyObject* rule, PyObject* options,
                      PyObject* adjacent) {
  Kept delimiters(r.stretch, read(r.stretch, rule, g_names.delimiters));
  if (!delimiters) return false;
  return for_each(r.stretch, std::move(delimiters), r.delimiter, [&](PyObject*) {
    const Py_ssize_t toklist_count = r.allowed.size(r.stretch, options);
    if (toklist_count < 0) return false;
    for (Py_ssize_t i = 0; i < toklist_count; ++i) {
      const int is_delimiter = has_delimiter(op, r, options, i);
      if (is_delimiter < 0) return false;
      if (!is_delimiter) continue;
      if (i > 0 && !mark_adjacent(r, options, i - 1, adjacent, r.before)) return false;
      if (i < toklist_count - 1 && !mark_adjacent(r, options, i + 1, adjacent, r.after)) {
        return false;
      }
    }
    return true;
  });
}

// Phase two: each listed directive gets at most one increment.
bool score_positions(Vars& r, PyObject* rule, PyObject* options, PyObject* adjacent) {
  Kept allowed = r.allowed.get(r.stretch, options);
  if (!allowed) return false;
  return for_each(r.stretch, std::move(allowed), r.toklist, [&](PyObject* toklist) {
    const int is_adjacent = holds(r.stretch, adjacent, toklist);
    if (is_adjacent < 0) return false;
    Held& increment = is_adjacent ? r.posscore : r.negscore;
    const int active = increment.truth(r.stretch, rule);
    if (active <= 0) return active == 0;
    return for_each(r.stretch, toklist, r.tok, [&](PyObject* tok) {
      // A text read in place and a quiet test: no reference of its own.
      int listed =
          r.directives.has_quietly(r.stretch, rule, g_token_slots.text.find(tok, g_names.text));
      if (listed == kUnsure) {
        Kept text(r.stretch, read(r.stretch, tok, g_names.text));
        if (!text) return false;
        listed = r.directives.has(r.stretch, rule, text);
      }
      if (listed <= 0) return listed == 0;
      return add_score(r.stretch, tok, rule, increment);
    });
  });
}

PyObject* apply(Operation* op, PyObject* const* params) {
  PyObject* rule = params[0];
  PyObject* options = params[1];
  RecursionGuard guard;
  if (!guard.ok()) return nullptr;
  Vars r;
  r.stretch.touched();  // a new list: the collector may run
  Kept adjacent(r.stretch, Ref::steal(PyList_New(0)));
  if (!adjacent) return nullptr;
  bool done = collect_adjacent(op, r, rule, options, adjacent.get()) &&
              score_positions(r, rule, options, adjacent.get());
  // At return the model's frame lets its variables go in their order.
  adjacent.drop();
  r.delimiter.drop();
  r.before.drop();
  r.after.drop();
  r.toklist.drop();
  r.tok.drop();
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kParams[] = {"directives", "delimiters", "posscore", "negscore"};
constexpr long kDefaults[] = {0, 0};
constexpr const char* kLocals[] = {"adjacent", "delimiter", "toklist_count", "i", "toklist", "tok"};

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
