"""The store readers' rules, each removed in turn: a sweep that shows every
rule has a test that fails without it.

    python tests/rule_mutations.py [--jobs N] [--timeout S] [--list] [NAME ...]
    python tests/rule_mutations.py --unreachable      # the rules the table calls unreachable

RULES below lists the checks of the pickled form's loader
(src/quorlith/_sylvane_store/load.cpp), of the packed reader (unpack.cpp,
merge.cpp, unpack.hpp) and of the claims and work they share (claims.hpp,
claims.cpp): each by the exact source text of its check and the text that
disables it (its refusal's condition made false, a condition it requires made
true, a charge skipped), and by a name. A rule that one check carries on
several paths (the opcodes that reach it, the kinds of value, the reader's
callers) is removed on one path at a time: the disabling text is guarded by a
condition that holds on that path only (the current opcode, which the loader
records in a variable the sweep adds, or a condition local to the check).

For each rule the sweep writes the changed sources into a scratch copy of the
tree (build/mutations/TAG/jobN/tree, TAG this interpreter's, with the tests
as they were when the sweep began: the worktree itself is never written, so
an interrupt leaves the sources as they were), builds only the _sylvane_store
module there with CMake (configured once per scratch copy against this
interpreter), puts the built module into a copy of the installed package
(build/mutations/TAG/jobN/site,
first on PYTHONPATH, for the test process and every process it starts), and
runs tests/fenwix with -x, the files that concern the rule first, the job
pool's own tests aside (--all-tests runs them too). A test that fails (or
crashes, or runs past --timeout) kills the rule, once it fails again when run
alone (a test that then passes failed by its own timing under load, and the
run goes on without it); a rule whose tests all pass survived. A check whose
source text is not found (or is found twice) has moved: the table no longer
names it. One more run, without any change, must pass: otherwise no kill
means anything.

Rules the table calls unreachable (with the reason: another check refuses the
same file first, or only a file of gigabytes reaches it) are checked for
their text only; --unreachable runs them too, and each should survive.

Prints a line per rule as it ends, then the table: rule, killed or survived,
the first failing test. Exits 1 when a rule survived, moved or did not build,
or the unchanged run failed. The installed package (pip install) must be
current: the sweep takes everything but the store module from it.
"""

import argparse
import filecmp
import importlib.util
import os
import pickle
import queue
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(1, ROOT)
STORE = os.path.join("src", "quorlith", "_sylvane_store")
# One scratch folder per interpreter: its builds are its own.
SCRATCH = os.path.join(ROOT, "build", "mutations", sys.implementation.cache_tag)
TARGET = "_sylvane_store"
TESTS = os.path.join("tests", "fenwix")
# The store's test files in the order they are run, those that concern a rule
# moved to the front; any other test file of the folder runs after them.
ORDER = ["test_store_grammar.py", "test_store_loader.py", "test_store_claims.py",
         "test_store_values.py", "test_store_packed.py", "test_store_changes.py",
         "test_store_and_pool.py", "test_fenwix_faults.py", "test_pool_processes.py",
         "test_pool_endings.py"]
# The job pool's own tests: they start and end processes, and concern no reader.
POOL = "test_pool_"
# What runs first for a rule of each reader: the tables of its checks, then
# these files.
PICKLED = ("test_store_grammar.py::test_only_what_the_pickler_writes_passes_the_check",
           "test_store_grammar.py", "test_store_loader.py", "test_store_claims.py")
PACKED = ("test_store_packed.py::test_each_check_refuses_on_each_path",
          "test_store_packed.py::test_hostile_data_fails_cleanly",
          "test_store_packed.py", "test_store_claims.py", "test_fenwix_faults.py")
LOG = "RULE_MUTATIONS_LOG"
FIRST = "RULE_MUTATIONS_FIRST"


# ---------------------------------------------------------------------------
# The table's pieces. A rule's edits are (file, exact text, disabling text);
# in the disabling text {ON} stands for the condition under which the rule is
# off: true, or the condition of one path.

class Rule:
    def __init__(self, name, edits, first, unreachable=None):
        self.name, self.edits, self.first, self.unreachable = name, edits, first, unreachable


def op_code(name):
    return getattr(pickle, name)[0]


# What the loader records of the current opcode, so that a rule can be
# removed on one opcode's path.
OPCODE_SITES = [
    ("load.cpp", "using pyext::Ref;\n", "using pyext::Ref;\nstd::uint8_t g_mutant_op = 0;\n"),
    ("load.cpp", "    const auto op = static_cast<std::uint8_t>(*in_.p_++);\n",
     "    const auto op = static_cast<std::uint8_t>(*in_.p_++);\n    g_mutant_op = op;\n"),
]


def variants(name, edits, ops=(), paths=None, unreachable=None, extra=()):
    """The rule `name` made by `edits`, whole, or once per opcode in `ops`,
    or once per (label, condition) of `paths`; `unreachable` is a reason, or
    {label: reason} for some of the variants. `extra` edits go with every
    variant (helpers the disabling text uses)."""
    first = PACKED if edits[0][0] in ("unpack.cpp", "merge.cpp", "unpack.hpp") else PICKLED
    chosen = [(None, "true")]
    sites = []
    if ops:
        chosen = [(op, "(g_mutant_op == 0x%02x)" % op_code(op)) for op in ops]
        sites = OPCODE_SITES
    elif paths:
        chosen = list(paths.items())
    rules = []
    for label, on in chosen:
        made = [(f, text, mutant.replace("{ON}", on)) for f, text, mutant in edits]
        reason = unreachable.get(label) if isinstance(unreachable, dict) else unreachable
        rules.append(Rule(name if label is None else "%s [%s]" % (name, label),
                          list(extra) + sites + made, first, reason))
    return rules


def refusal(name, file, text, cond, **kw):
    """The check `text` refuses when `cond` holds: `cond` (still evaluated,
    for what it does) made false."""
    assert text.count(cond) == 1, (name, cond)
    return variants(name, [(file, text, text.replace(cond, "((%s) && !({ON}))" % cond))], **kw)


def requires(name, file, text, cond, **kw):
    """The check `text` refuses unless `cond` holds: `cond` (still
    evaluated) made true."""
    assert text.count(cond) == 1, (name, cond)
    return variants(name, [(file, text, text.replace(cond, "((%s) || ({ON}))" % cond))], **kw)


def uncharged(name, file, text, cond, **kw):
    """The charge `cond` (a call of the work accounting: refused when it is
    false, or, negated, when it is true) not made at all."""
    assert text.count(cond) == 1, (name, cond)
    mutant = "(!({ON}) && (%s))" if cond.startswith("!") else "(({ON}) || (%s))"
    return variants(name, [(file, text, text.replace(cond, mutant % cond))], **kw)


def edit(name, file, text, mutant, **kw):
    return variants(name, [(file, text, mutant)], **kw)


KINDS = ["Text", "Bytes", "ByteArray", "List", "Dict", "Set", "Tuple", "FrozenSet", "Class",
         "Object", "Range", "Slice", "Complex"]
FIXED_ARGUMENTS = ["BININT1", "BININT2", "BININT", "BINFLOAT", "FRAME", "BINGET", "LONG_BINGET",
                   "EXT1", "EXT2", "EXT4"]
COUNTED_TEXTS = ["LONG1", "LONG4", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"]
COUNTED_BYTES = ["SHORT_BINBYTES", "BINBYTES", "BINBYTES8", "BYTEARRAY8"]
COUNTED = COUNTED_TEXTS + COUNTED_BYTES
CHANGES = ["APPEND", "APPENDS", "SETITEM", "SETITEMS", "ADDITEMS", "BUILD"]
# The opcodes that push an entry outside any mark's batch without a memo place.
SETTLED = ["NONE", "NEWTRUE", "NEWFALSE", "BININT1", "BININT2", "BININT", "LONG1", "LONG4",
           "BINFLOAT", "EMPTY_TUPLE", "EXT1", "EXT2", "EXT4", "BINGET", "LONG_BINGET"]
SHADOWED_BY_TAKE = "take() then refuses the same bytes with the same text"
BIG = "only a file of more than 4 GB reaches it"
# What POP or POP_MARK took off, by the path it was taken off on.
TAKEN_OFF = {"POP": "taken_off_ == TakenOff::kPopped", "POP_MARK": "taken_off_ == TakenOff::kMarked",
             "a call's POP": "taken_off_ == TakenOff::kCalled"}
TUPLES = ["TUPLE1", "TUPLE2", "TUPLE3", "TUPLE", "FROZENSET"]
# What a part reaches that is still being filled (fold()), and a reference to
# one (fold_entry()), taken into its whole.
WHAT_PARTS_REACH = [
    ("load.cpp", "  whole.reach = earliest(whole.reach, still_open(part.reach));",
     "  if (!({ON})) whole.reach = earliest(whole.reach, still_open(part.reach));"),
    ("load.cpp", "    whole.reach = earliest(whole.reach, entry.place);",
     "    if (!({ON})) whole.reach = earliest(whole.reach, entry.place);"),
]
# A BUILD's copies, of a dict state's keys into the object's dict, and of a
# slot state's by setting attributes.
BUILD_COPIES = {"a dict state": "!attribute", "a slot state": "attribute"}
IN_ITS_CYCLE = ("a container taken off for a recursive tuple or frozenset is in the cycle that "
                "value closes: near it, so a later reference counts it whole already")


def entries_site(name, file, text, per_entry, **kw):
    """The claim of a packed container's count at one caller of entries():
    the count read and owed, as its items settle it when the item readers
    read them, but not held to the bytes left."""
    call = "entries(size, %d)" % per_entry
    assert text.count(call) == 1, name
    unclaimed = ("(count(size) && claims_.open(static_cast<std::size_t>(-1),"
                 " std::uint64_t{size} * %d))" % per_entry)
    return variants(name, [(file, text, text.replace(call, "(({ON}) ? %s : %s)"
                                                     % (unclaimed, call)))], **kw)


def item_reader(name, text):
    """The claim that an item reader (`text`: where it settles it) settles
    as it begins to read its item: left owed, so that what is owed outgrows
    what the file holds, or settled twice, so that a count claims half its
    items."""
    settle = "    claims_.begin_item();\n"
    assert text.count(settle) == 1, name
    return [*edit(name + " [not settled]", H, text,
                  text.replace(settle, "    if (!({ON})) claims_.begin_item();\n")),
            *edit(name + " [settled twice]", H, text,
                  text.replace(settle, settle + "    if ({ON}) claims_.begin_item();\n"))]


# ---------------------------------------------------------------------------
# The table.

L = "load.cpp"
RULES = [
    # Reading the file: the bytes really there, frames as the unpickler reads them.
    *refusal("a file that ends before its STOP", L,
             "  if (n > left() || fd_ < 0) {\n    why = \"truncated\";",
             "n > left() || fd_ < 0"),
    *edit("a file cut short while it is read", L,
          "    if (got == 0) {\n      why = \"truncated\";",
          "    if (got == 0) {\n      if ({ON}) return true;\n      why = \"truncated\";"),
    # take(): the bytes in the window or frame at once, else take_more().
    *edit("an argument within what may be read, inline", L,
          "    if (static_cast<std::uint64_t>(in_.limit_ - in_.p_) < size) [[unlikely]] {",
          "    if (!({ON}) && static_cast<std::uint64_t>(in_.limit_ - in_.p_) < size) [[unlikely]] {",
          ops=FIXED_ARGUMENTS + COUNTED),
    *refusal("an argument that runs past its frame", L,
             "    if (in_.in_frame() || size > in_.left()) return fail(past_end());",
             "in_.in_frame()", ops=FIXED_ARGUMENTS + COUNTED),
    *refusal("an argument that runs past the file", L,
             "    if (in_.in_frame() || size > in_.left()) return fail(past_end());",
             "size > in_.left()",
             unreachable="need() then refuses the same bytes with the same text"),
    *refusal("a counted argument's bytes run past its frame", L,
             "    if (in_.in_frame() && out > static_cast<std::uint64_t>(in_.limit_ - in_.p_)) {",
             "in_.in_frame() && out > static_cast<std::uint64_t>(in_.limit_ - in_.p_)",
             ops=COUNTED, unreachable={op: SHADOWED_BY_TAKE for op in COUNTED_TEXTS}),
    *requires("a counted argument within the bytes left", L,
              "    return claims_.fits(in_.left(), out) || fail(refused::kLength);",
              "claims_.fits(in_.left(), out)", ops=COUNTED),
    *edit("a counted argument within what the open marks leave", L,
          "    return claims_.fits(in_.left(), out) || fail(refused::kLength);",
          "    return (({ON}) ? out <= in_.left() : claims_.fits(in_.left(), out)) ||"
          " fail(refused::kLength);"),
    *refusal("a frame inside an unfinished frame", L,
             "  if (in_.in_frame() && in_.p_ != in_.limit_) {",
             "in_.in_frame() && in_.p_ != in_.limit_"),
    *refusal("a frame longer than the data left", L,
             "  if (size > in_.left()) return fail(\"a frame longer than the data left\");",
             "size > in_.left()"),
    *refusal("a pickle begins with PROTO", L,
             "  if (!take(2, at) || static_cast<std::uint8_t>(at[0]) != PROTO ||",
             "static_cast<std::uint8_t>(at[0]) != PROTO"),
    *edit("a pickle of protocol 4 or 5", L,
          "      (static_cast<std::uint8_t>(at[1]) != kProtocol &&\n"
          "       static_cast<std::uint8_t>(at[1]) != kOlderProtocol)) {",
          "      (!({ON}) && static_cast<std::uint8_t>(at[1]) != kProtocol &&\n"
          "       static_cast<std::uint8_t>(at[1]) != kOlderProtocol)) {"),
    *edit("an opcode the pickler does not write", L,
          "    case Handler::kRefused:\n      break;",
          "    case Handler::kRefused:\n      if ({ON}) return true;\n      break;"),
    *edit("one value on the stack at the end", L,
          "  if (stack_.size() != 1 || !marks_.empty()) return fail(",
          "  if ((!({ON}) && stack_.size() != 1) || !marks_.empty()) return fail("),
    *edit("no mark open at the end", L,
          "  if (stack_.size() != 1 || !marks_.empty()) return fail(",
          "  if (stack_.size() != 1 || (!({ON}) && !marks_.empty())) return fail("),
    *edit("nothing after STOP in the frame", L,
          "  if (in_.p_ != in_.limit_ || in_.left() != 0) return fail(\"data after the end\");",
          "  if ((!({ON}) && in_.p_ != in_.limit_) || in_.left() != 0)"
          " return fail(\"data after the end\");",
          unreachable="left() counts from the reading place: it is not 0 where this holds"),
    *edit("nothing after STOP in the file", L,
          "  if (in_.p_ != in_.limit_ || in_.left() != 0) return fail(\"data after the end\");",
          "  if (in_.p_ != in_.limit_ || (!({ON}) && in_.left() != 0))"
          " return fail(\"data after the end\");"),

    # Memo places: each value the pickler memoizes gets the next one at once
    # (read with the value when it follows at once, push_made(); else the
    # next opcode must be it: the opcodes' rules, kOpRules, and out_of_place()).
    *edit("a value the pickler memoizes gets its memo place", L,
          "      return memoize(value);\n    }\n    made_ = value;\n    return true;",
          "      return memoize(value);\n    }\n    made_ = value;\n    if ({ON}) expect_ = kNothing;\n"
          "    return true;",
          paths={kind: "value.kind == Kind::k%s" % kind for kind in KINDS}),
    *requires("the memo place read at once only within what may be read", L,
              "    if (in_.p_ != in_.limit_ && static_cast<std::uint8_t>(*in_.p_) == MEMOIZE) {",
              "in_.p_ != in_.limit_"),
    *edit("MEMOIZE where a memo place is owed", L,
          "  return fail(\"a value the pickler gives a memo place, without one\");",
          "  if ({ON}) return true;\n"
          "  return fail(\"a value the pickler gives a memo place, without one\");",
          paths={"after a value": "expect_ == kMemoize", "after a call": "expect_ == kMemoizeOrPop"}),
    *edit("no MEMOIZE for a value the pickler gives none", L,
          "                    .follows = kOwed | kAfterCall,",
          "                    .follows = kOwed | kAfterCall | (({ON}) ? kFree : 0),"),
    *refusal("a memo place given", L,
             "    if (index >= memo_.size() || taken_off_ != TakenOff::kNothing) [[unlikely]] {",
             "index >= memo_.size()", ops=["BINGET", "LONG_BINGET"]),
    *refusal("a memo place given, after POP or POP_MARK", L,
             "  if (index >= memo_.size()) return fail(\"a memo place never given\");",
             "index >= memo_.size()", ops=["BINGET", "LONG_BINGET"]),
    *refusal("too many memo places", L,
             "  if (memo_.size() >= Stack::kMostPlaces) return fail(\"too many memo places\");",
             "memo_.size() >= Stack::kMostPlaces", unreachable=BIG),

    # The stack and its marks.
    *edit("marks within the bytes left", L,
          "    if (!claims_.open(in_.left(), 1)) return fail(",
          "    if (!claims_.open(({ON}) ? static_cast<std::size_t>(-1) : in_.left(), 1)) return fail("),
    *refusal("too many stack entries", L,
             "    if (stack_.size() > 0xffffffffu) return fail(\"too many entries\");",
             "stack_.size() > 0xffffffffu", unreachable=BIG),
    *requires("entries outside the marks within the bytes left", L,
              "    return !marks_.empty() || stack_.size() <= 2 * in_.left() ||",
              "stack_.size() <= 2 * in_.left()", ops=SETTLED),
    *edit("entries outside the marks within the bytes left, memo reference", L,
          "    return settled_below_marks() && stack_.push(node.obj, static_cast<std::uint32_t>(index + 1));",
          "    return (({ON}) || settled_below_marks()) &&\n"
          "           stack_.push(node.obj, static_cast<std::uint32_t>(index + 1));",
          ops=["BINGET", "LONG_BINGET"]),
    *refusal("a mark to take off", L,
             "    if (marks_.empty()) return fail(\"no mark\");", "marks_.empty()",
             ops=["TUPLE", "FROZENSET", "APPENDS", "SETITEMS", "ADDITEMS", "POP_MARK"]),
    *requires("a short tuple's items above the mark", L,
              "    return above_fence() >= n ? collect(Kind::kTuple, stack_.size() - n, n) : underflow();",
              "above_fence() >= n", ops=["TUPLE1", "TUPLE2", "TUPLE3"]),
    *requires("a tuple with a mark holds more than three", L,
              "           (stack_.size() - mark >= rule.count || fail(\"a short tuple written with a mark\"))",
              "stack_.size() - mark >= rule.count"),
    *requires("a change's target and items above the mark", L,
              "    return above_fence() > count ? change(", "above_fence() > count",
              ops=["APPEND", "SETITEM", "BUILD"]),
    *refusal("a marked change's target above the mark below", L,
             "  if (first == 0 || first - 1 < fence()) return underflow();",
             "first == 0 || first - 1 < fence()", ops=["APPENDS", "SETITEMS", "ADDITEMS"]),
    *refusal("a class's texts above the mark", L,
             "  if (above_fence() < 2) return underflow();", "above_fence() < 2"),
    *refusal("a call's class and arguments above the mark", L,
             "  if (above_fence() < taken) return underflow();", "above_fence() < taken",
             ops=["REDUCE", "NEWOBJ", "NEWOBJ_EX"]),
    *refusal("a value to POP above the mark", L,
             "  if (above_fence() < 1) return underflow();", "above_fence() < 1"),

    # POP and POP_MARK only as the pickler writes a recursive tuple or
    # frozenset, and POP alone after a call as it writes a recursive slice.
    *refusal("no POP the pickler does not write", L,
             "  if (taken_off_ > TakenOff::kPopped || popped_places_.size() >= 3) {",
             "taken_off_ > TakenOff::kPopped || popped_places_.size() >= 3",
             paths={"a fourth": "taken_off_ == TakenOff::kPopped",
                    "after POP_MARK": "taken_off_ == TakenOff::kMarked",
                    "after a call's POP": "taken_off_ == TakenOff::kCalled"}),
    *refusal("no POP_MARK after POP", L,
             "  if (taken_off_ != TakenOff::kNothing) return fail(\"a POP_MARK the pickler does not write\");",
             "taken_off_ != TakenOff::kNothing",
             unreachable="the opcodes' rules let only a memo reference or POP follow POP or"
             " POP_MARK"),
    *edit("only a memo reference after POP or POP_MARK", L,
          "  if (expect_ == kReference) return fail(",
          "  if (expect_ == kReference) return ({ON}) || fail(",
          paths=TAKEN_OFF),
    *edit("POP only after a call", L,
          "  rules[POP] = {.handler = Handler::kPop, .follows = kFree | kAfterCall | kTakenOff};",
          "  rules[POP] = {.handler = Handler::kPop,\n"
          "                .follows = kFree | kAfterCall | kTakenOff | (({ON}) ? kOwed : 0)};"),
    *requires("POP after a built-in's call only for a slice", L,
              "/*called=*/made.kind == Kind::kSlice);", "made.kind == Kind::kSlice",
              paths={w: "made.kind == Kind::k%s" % w for w in ["Range", "Complex", "ByteArray"]}),
    *refusal("what was taken off is replaced by its recursive value", L,
             "  if (!replaces_popped(place, memo_[static_cast<std::size_t>(index)].value)) {",
             "!replaces_popped(place, memo_[static_cast<std::size_t>(index)].value)",
             paths=TAKEN_OFF),
    *requires("a call taken off is replaced by a value of its kind", L,
              "    return node.kind == made_.kind;", "node.kind == made_.kind"),
    *edit("what was taken off is replaced by a tuple or frozenset made among it", L,
          "  if (found == cyclic_.end() || found->first != place) return false;",
          "  if (!({ON}) && (found == cyclic_.end() || found->first != place)) return false;\n"
          "  if (found == cyclic_.end() || found->first != place) return true;"),
    *requires("POP_MARK is replaced by a frozenset or a tuple of more than three", L,
              "                        ? node.kind == Kind::kFrozenSet || (node.kind == Kind::kTuple"
              " && count > 3)",
              "node.kind == Kind::kFrozenSet || (node.kind == Kind::kTuple && count > 3)"),
    *requires("POPs are replaced by a tuple of as many", L,
              "                        : node.kind == Kind::kTuple && count == popped_places_.size();",
              "node.kind == Kind::kTuple && count == popped_places_.size()"),
    *requires("what was taken off is the replacing value's items", L,
              "  return fits && popped_places_.size() == count &&",
              "popped_places_.size() == count"),
    *edit("what was taken off is the replacing value's items, in order", L,
          "         std::equal(popped_places_.begin(), popped_places_.end(), items + 1);",
          "         (({ON}) || std::equal(popped_places_.begin(), popped_places_.end(),"
          " items + 1));"),

    # Changes: a container filled through its own entry, before it is placed.
    *refusal("a change of whole pairs", L,
             "  if (count % group != 0) return fail(\"a change of odd items\");",
             "count % group != 0"),
    *refusal("a change through the container's own entry", L,
             "  if (!target.own || target.place == 0 || memo_[target.place - 1].value.kind != kind ||",
             "!target.own", ops=CHANGES),
    *refusal("a change of a container with its memo place", L,
             "  if (!target.own || target.place == 0 || memo_[target.place - 1].value.kind != kind ||",
             "target.place == 0",
             unreachable="the opcodes' rules let only MEMOIZE (or POP, which takes the entry off)"
             " follow the value that made the entry"),
    *refusal("a change of its own kind of container", L,
             "  if (!target.own || target.place == 0 || memo_[target.place - 1].value.kind != kind ||",
             "memo_[target.place - 1].value.kind != kind", ops=CHANGES),
    *refusal("one BUILD for an object", L,
             "      (memo_[target.place - 1].value.flags & kBuilt)) {",
             "memo_[target.place - 1].value.flags & kBuilt"),
    *refusal("a state that is a dict", L,
             "    if (!PyDict_Check(state.get())) return fail(\"state is not a dictionary\");",
             "!PyDict_Check(state.get())"),
    *refusal("a slot state that is a dict", L,
             "    if (!PyDict_Check(slotstate.get())) return fail(\"slot state is not a dictionary\");",
             "!PyDict_Check(slotstate.get())"),

    # Texts, classes and calls.
    *edit("an invalid text is damage", L,
          "    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return false;\n"
          "    PyErr_Clear();\n    return fail(\"invalid text\");",
          "    if (({ON}) || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return false;\n"
          "    PyErr_Clear();\n    return fail(\"invalid text\");",
          ops=["SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"]),
    *requires("LONG4 of a length below 2 GB", L,
              "(bytes.size() < 0x80000000u || fail(\"a negative length\"))",
              "bytes.size() < 0x80000000u",
              unreachable="only a file of more than 2 GB gets past the length's check"),
    *edit("a class named by a module text", L,
          "  if (module.kind != Kind::kText || name.kind != Kind::kText) {",
          "  if ((!({ON}) && module.kind != Kind::kText) || name.kind != Kind::kText) {"),
    *edit("a class named by a name text", L,
          "  if (module.kind != Kind::kText || name.kind != Kind::kText) {",
          "  if (module.kind != Kind::kText || (!({ON}) && name.kind != Kind::kText)) {"),
    *refusal("an extension code only with a lookup", L,
             "  if (extension_ == nullptr) return fail(\"an extension code\");",
             "extension_ == nullptr", ops=["EXT1", "EXT2", "EXT4"]),
    *refusal("an extension code's built-in bound to the built-in", L,
             "  if (cls && word != kOther && cls.get() != reinterpret_cast<PyObject*>(builtin_of(word))) {",
             "cls.get() != reinterpret_cast<PyObject*>(builtin_of(word))"),
    *edit("a call of a class", L,
          "  if (cls.kind != Kind::kClass || args.kind != Kind::kTuple) {",
          "  if ((!({ON}) && cls.kind != Kind::kClass) || args.kind != Kind::kTuple) {",
          ops=["REDUCE", "NEWOBJ", "NEWOBJ_EX"]),
    *edit("a call with a tuple", L,
          "  if (cls.kind != Kind::kClass || args.kind != Kind::kTuple) {",
          "  if (cls.kind != Kind::kClass || (!({ON}) && args.kind != Kind::kTuple)) {",
          ops=["REDUCE", "NEWOBJ", "NEWOBJ_EX"]),
    *refusal("no built-in made by NEWOBJ", L,
             "  if (op != REDUCE) return fail(\"a built-in made as an object\");",
             "op != REDUCE", ops=["NEWOBJ", "NEWOBJ_EX"]),
    # A package object only as the pickler makes every one: NEWOBJ of no
    # arguments, none of its class's code run on the file's values.
    *refusal("a package object made by NEWOBJ", L,
             "    if (op != NEWOBJ) return fail(\"an object made otherwise than by NEWOBJ\");",
             "op != NEWOBJ", ops=["REDUCE", "NEWOBJ_EX"]),
    *refusal("a package object made of no arguments", L,
             "    if (PyTuple_GET_SIZE(args_obj) != 0) return fail(\"an object made of arguments\");",
             "PyTuple_GET_SIZE(args_obj) != 0"),
    *refusal("NEWOBJ of a type", L,
             "    if (!PyType_Check(cls_obj)) return fail(", "!PyType_Check(cls_obj)"),
    *refusal("NEWOBJ of a type that makes instances", L,
             "    if (type->tp_new == nullptr) return fail(", "type->tp_new == nullptr"),
    # A call's arguments made for it alone: a tuple just made, never one met
    # through the memo, and never met again after the call.
    *refusal("a call's arguments just made", L,
             "  if (args_entry.place != 0 && !args_entry.own) return fail(kArgumentsAgain);",
             "args_entry.place != 0 && !args_entry.own", ops=["REDUCE"]),
    *edit("a call's arguments marked as taken", L,
          "  if (args_entry.place != 0) memo_[args_entry.place - 1].value.flags |= kArguments;",
          "  if (!({ON}) && args_entry.place != 0)"
          " memo_[args_entry.place - 1].value.flags |= kArguments;"),
    *refusal("a call's arguments not met again", L,
             "    if (node.value.flags & kArguments) return fail(kArgumentsAgain);",
             "node.value.flags & kArguments", ops=["BINGET", "LONG_BINGET"]),
    *refusal("a built-in the store names", L,
             "  if (builtin == nullptr) return fail(", "builtin == nullptr",
             unreachable="a class's word is one of the four built-ins or none"),
    *refusal("a built-in's name bound to the built-in", L,
             "  if (cls_obj != reinterpret_cast<PyObject*>(builtin)) {",
             "cls_obj != reinterpret_cast<PyObject*>(builtin)",
             paths={w: "cls.word == k%sWord" % w for w in
                    ["Range", "Slice", "Complex", "ByteArray"]}),
    *edit("a range of at least one argument", L,
          "    if (count < 1 || count > 3 || !(args.flags & kInts)) {",
          "    if ((!({ON}) && count < 1) || count > 3 || !(args.flags & kInts)) {",
          unreachable="the empty tuple is not a tuple of ints"),
    *edit("a range of at most three arguments", L,
          "    if (count < 1 || count > 3 || !(args.flags & kInts)) {",
          "    if (count < 1 || (!({ON}) && count > 3) || !(args.flags & kInts)) {"),
    *edit("a range of ints", L,
          "    if (count < 1 || count > 3 || !(args.flags & kInts)) {",
          "    if (count < 1 || count > 3 || (!({ON}) && !(args.flags & kInts))) {"),
    *uncharged("a range's arithmetic charged", L,
               "      if (!work_.charge(Work::kComparePrice * all + longest * step)) return fail(",
               "!work_.charge(Work::kComparePrice * all + longest * step)"),
    *uncharged("a range's length kept charged", L,
               "      if (!work_.keep(4 * longest + 32)) return fail(refused::kMemory);",
               "!work_.keep(4 * longest + 32)",
               unreachable="the digits of its arguments, which the file holds for that call"
               " alone (ints have no memo place), pay 64 times over for the length it keeps"),
    *edit("a complex of at least one number", L,
          "    if (count < 1 || count > 2 || !(args.flags & kNumbers)) {",
          "    if ((!({ON}) && count < 1) || count > 2 || !(args.flags & kNumbers)) {",
          unreachable="the empty tuple is not a tuple of numbers"),
    *edit("a complex of at most two numbers", L,
          "    if (count < 1 || count > 2 || !(args.flags & kNumbers)) {",
          "    if (count < 1 || (!({ON}) && count > 2) || !(args.flags & kNumbers)) {"),
    *edit("a complex of numbers", L,
          "    if (count < 1 || count > 2 || !(args.flags & kNumbers)) {",
          "    if (count < 1 || count > 2 || (!({ON}) && !(args.flags & kNumbers))) {"),
    *uncharged("a complex's hashing charged", L,
               "    if (!work_.hash(args.hash_walk)) return fail(refused::kWork);",
               "!work_.hash(args.hash_walk)",
               unreachable="at most 140 units a call (a complex takes ints of at most 1,024 bits),"
               " far below what its 6 bytes pay: it decides only at the budget's very edge"),
    *edit("a byte array of one argument", L,
          "    if (count > 1 || (count == 1 && !PyBytes_CheckExact(PyTuple_GET_ITEM(args_tuple, 0)))) {",
          "    if ((!({ON}) && count > 1) ||"
          " (count == 1 && !PyBytes_CheckExact(PyTuple_GET_ITEM(args_tuple, 0)))) {"),
    *edit("a byte array of a byte string", L,
          "    if (count > 1 || (count == 1 && !PyBytes_CheckExact(PyTuple_GET_ITEM(args_tuple, 0)))) {",
          "    if (count > 1 ||"
          " (!({ON}) && count == 1 && !PyBytes_CheckExact(PyTuple_GET_ITEM(args_tuple, 0)))) {"),
    *uncharged("a byte array's copy kept charged", L,
               "    if (!work_.keep(size)) return fail(refused::kMemory);", "!work_.keep(size)"),
    *uncharged("a byte array's copying charged", L,
               "    if (!work_.charge(size / 16)) return fail(refused::kWork);",
               "!work_.charge(size / 16)",
               unreachable="its memory, charged first, runs out at a sixteenth of the work"),
    *edit("a slice of at least one value", L,
          "  if (count < 1 || count > 3) return fail(",
          "  if ((!({ON}) && count < 1) || count > 3) return fail("),
    *edit("a slice of at most three values", L,
          "  if (count < 1 || count > 3) return fail(",
          "  if (count < 1 || (!({ON}) && count > 3)) return fail("),

    # Depth: bounded where the runtime recurses without a guard, through
    # every reference; near a cycle, with what the cycle hides.
    *refusal("a key hashed within the bound", L,
             "  if (key_value.hash_depth > bound_) return fail(refused::kNesting);",
             "key_value.hash_depth > bound_", ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *edit("a key hashed within the bound, exactly", L,
          "  if (key_value.hash_depth > bound_) return fail(refused::kNesting);",
          "  if (({ON}) ? key_value.hash_depth >= bound_ : key_value.hash_depth > bound_) {\n"
          "    return fail(refused::kNesting);\n  }"),
    *requires("a slice nested within the bound", L,
              "  return made.slice_depth <= bound_ || fail(refused::kNesting);",
              "made.slice_depth <= bound_"),
    *edit("a slice nested within the bound, exactly", L,
          "  return made.slice_depth <= bound_ || fail(refused::kNesting);",
          "  return (({ON}) ? made.slice_depth < bound_ : made.slice_depth <= bound_) ||\n"
          "         fail(refused::kNesting);"),
    *edit("hashing a tuple goes a level deeper", L,
          "  made.hash_depth = tuple ? deeper(made.hash_depth) : 1;",
          "  made.hash_depth = tuple ? (({ON}) ? made.hash_depth : deeper(made.hash_depth)) : 1;"),
    # fold(): what a part brings its whole, by how the whole holds it.
    *edit("hashing a value hashes its deepest part", L,
          "    whole.hash_depth = std::max(whole.hash_depth, part.hash_depth);",
          "    if (!({ON})) whole.hash_depth = std::max(whole.hash_depth, part.hash_depth);",
          paths={"a tuple's items": "holds == Holds::kItem",
                 "a slice's values": "holds == Holds::kArguments"},
          unreachable=None if sys.version_info >= (3, 12) else {
              "a slice's values": "slices hash from 3.12 on: before, no slice is hashed, nor"
                                  " any tuple holding one"}),
    *edit("a slice's depth counts through a value's parts", L,
          "  whole.slice_depth = std::max(whole.slice_depth, part.slice_depth);",
          "  if (!({ON})) whole.slice_depth = std::max(whole.slice_depth, part.slice_depth);",
          paths={"a tuple's items": "holds == Holds::kItem",
                 "a container's items": "holds == Holds::kContent"}),
    *edit("a slice's depth counts through a slice's values", L,
          "  made.slice_depth = deeper(std::min<std::uint32_t>(below, kDeepest));",
          "  made.slice_depth = deeper(({ON}) ? 0 : std::min<std::uint32_t>(below, kDeepest));"),
    *edit("a container's items bring what they reach, a list's batch", L,
          "      if (may_bring) take_in(stack_[first + i]);",
          "      if (may_bring && !({ON})) take_in(stack_[first + i]);"),
    *edit("a container's items bring what they reach", L,
          "    for (std::size_t i = first; i < stack_.size(); ++i) take_in(stack_[i]);",
          "    for (std::size_t i = first; i < stack_.size(); ++i) {\n"
          "      if (!({ON})) take_in(stack_[i]);\n    }", ops=CHANGES),
    *edit("an item that brings only its depth is not passed over", L,
          "    if (((item.flags & kBrought) | item.reach | item.slice_depth) == 0) return;",
          "    if (((item.flags & kBrought) | item.reach | (({ON}) ? 0 : item.slice_depth)) == 0)"
          " return;", ops=CHANGES,
          unreachable={"BUILD": "a state BUILD takes is None, or a dict or a tuple holding one,"
                       " which is changeable: never passed over",
                       **({} if sys.version_info >= (3, 12) else {
                           "ADDITEMS": "slices hash from 3.12 on: before, no set item holds"
                                       " a slice, so none brings a slice's depth"})}),
    # A tuple's or frozenset's items (TUPLE1 to FROZENSET), a slice's values
    # (REDUCE), a container's items (the changes, or all at once).
    *variants("what a value's parts reach, it reaches", WHAT_PARTS_REACH, ops=TUPLES + ["REDUCE"]),
    *variants("what a value's parts reach, it reaches", WHAT_PARTS_REACH,
              paths={"a container's items": "holds == Holds::kContent"}),
    *edit("a value holding a changeable one is changeable", L,
          "  whole.flags |= part.flags & kChangeable;",
          "  if (!({ON})) whole.flags |= part.flags & kChangeable;",
          ops=TUPLES + ["REDUCE"]),
    # Through a change, both what its items bring and what it passes on.
    *edit("a value made of one near a cycle is near it", L,
          "  if (part.flags & kNearCycle) near(part.captured_held, whole);",
          "  if (!({ON}) && (part.flags & kNearCycle)) near(part.captured_held, whole);",
          ops=["TUPLE1", "TUPLE2", "TUPLE3", "TUPLE", "REDUCE"] + CHANGES),
    *edit("a reference to a container still being filled captures it", L,
          "  if (entry.place != 0 && !entry.own && is_open(value)) {",
          "  if (!({ON}) && entry.place != 0 && !entry.own && is_open(value)) {"),
    *edit("a captured container passes on what it has grown to", L,
          "  if (node.flags & kCaptured) captured_depth_ = std::max(captured_depth_, node.slice_depth);",
          "  if (!({ON}) && (node.flags & kCaptured))"
          " captured_depth_ = std::max(captured_depth_, node.slice_depth);"),
    *edit("a captured container's depth counts from its capture", L,
          "    captured_depth_ = std::max(captured_depth_, container.slice_depth);\n  }",
          "    if (!({ON})) captured_depth_ = std::max(captured_depth_, container.slice_depth);\n  }"),
    *edit("a slice near a cycle counts what the cycle hides", L,
          "    below += captured_depth_ - std::min(captured_depth_, args.captured_held);",
          "    below += ({ON}) ? 0 : captured_depth_ - std::min(captured_depth_, args.captured_held);"),
    *edit("comparing slices makes two tuples", L,
          "  made.compare_walk = kSliceTuples;",
          "  made.compare_walk = ({ON}) ? 0 : kSliceTuples;",
          unreachable=None if sys.version_info >= (3, 12) else
          "slices hash from 3.12 on: before, no slice is filed as a key, so none is compared"),
    *edit("what a value reaches counts only while still being filled", L,
          "    return reach != 0 && is_open(memo_[reach - 1].value) ? reach : 0;",
          "    return reach != 0 && (({ON}) || is_open(memo_[reach - 1].value)) ? reach : 0;"),
    *edit("a container is complete once its entry leaves the stack", L,
          "      if (e.own) set_complete(memo_[e.place - 1].value);",
          "      if (!({ON}) && e.own) set_complete(memo_[e.place - 1].value);",
          ops=["TUPLE1", "TUPLE2", "TUPLE3", "TUPLE", "FROZENSET", "NEWOBJ_EX", "POP", "POP_MARK"]
          + CHANGES,
          unreachable={**{op: IN_ITS_CYCLE for op in ("POP", "POP_MARK")},
                       "NEWOBJ_EX": "NEWOBJ_EX is refused before its entries leave the stack"}),
    *edit("a container is complete once its entry leaves the stack, a tuple or frozenset's items",
          L, "  if (settles) settle(first);\n  if (tuple) {",
          "  if (!({ON}) && settles) settle(first);\n  if (tuple) {"),
    *edit("a container is complete once its entry leaves the stack, a change's items", L,
          "  if (settles) settle(first);\n  if (handed_over) {",
          "  if (!({ON}) && settles) settle(first);\n  if (handed_over) {"),
    *edit("an object given its state is complete", L,
          "    node.flags |= kBuilt;\n    set_complete(node);",
          "    node.flags |= kBuilt;\n    if (!({ON})) set_complete(node);"),
    *refusal("a recursive tuple's items counted", L,
             "    if (count >= kUnbounded || items_.size() >= kUnbounded - count) return fail(refused::kLength);",
             "count >= kUnbounded || items_.size() >= kUnbounded - count", unreachable=BIG),

    # Sharing: a changeable object met once when merged.
    *requires("a changeable object met once when merged", L,
              "    if (!claims_.may_share(node.value.flags & kChangeable)) return fail(refused::kShared);",
              "claims_.may_share(node.value.flags & kChangeable)"),

    # Work: what the runtime really does with what the file makes.
    *uncharged("a key's hashing charged", L,
               "  if (!work_.hash(key_value.hash_walk)) return fail(refused::kWork);",
               "!work_.hash(key_value.hash_walk)",
               ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *edit("a key filed with its hash's group (comparisons charged, sharing bounded)", L,
          "  if (const char* why = work_.file_key(container, hash, key_value.compare_walk,",
          "  if (const char* why = ({ON}) ? nullptr : work_.file_key(container, hash,"
          " key_value.compare_walk,",
          ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *refusal("a small int goes in without the tables only where no key of its hash went through them", L,
             "  if ((keys & kSmallHashFiled) && work_.known(container, small)) return false;",
             "(keys & kSmallHashFiled) && work_.known(container, small)",
             ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *edit("a key of a small hash counts the small int of its hash that went in before it", L,
          "  skipped = found != 0;", "  skipped = !({ON}) && found != 0;",
          ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *uncharged("looking up the small int of a key's hash charged", L,
               "  if (!work_.hash(1) || !work_.charge(Work::kComparePrice)) return fail(refused::kWork);",
               "!work_.charge(Work::kComparePrice)",
               ops=["SETITEMS", "ADDITEMS", "FROZENSET"],
               unreachable="16 units for a key of a small hash after small ints, which takes"
               " at least 2 bytes of the file's 2,000 units: it decides only at the budget's"
               " very edge"),
    *uncharged("a small int's comparison with an equal one charged", L,
               "    if (!work_.charge(Work::kComparePrice)) return fail(refused::kWork);",
               "!work_.charge(Work::kComparePrice)",
               ops=["SETITEMS", "ADDITEMS", "FROZENSET"],
               unreachable="12 units a key, which takes at least 2 bytes of the file's 2,000"
               " units: it decides only at the budget's very edge"),
    *uncharged("a set's second hashing charged", L,
               "  return work_.hash(key_value.hash_walk) ? PySet_Add(target, key) == 0",
               "work_.hash(key_value.hash_walk)", ops=["ADDITEMS", "FROZENSET"]),
    *edit("an unhashable key is damage", L,
          "    if (hash == -1) {\n      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;",
          "    if (hash == -1) {\n      if (({ON}) || !PyErr_ExceptionMatches(PyExc_TypeError)) return false;",
          ops=["SETITEM", "SETITEMS", "ADDITEMS", "FROZENSET"]),
    *edit("a frozenset's hash is paid once", L,
          "    made.hash_walk = 1;\n    made.compare_walk = 1;",
          "    if (!({ON})) made.hash_walk = 1;\n    made.compare_walk = 1;"),
    *uncharged("a state's filing charged again", L,
               "    ok = (work_.charge_counted(refiling_of(stack_[first].place)) || fail(refused::kWork)) &&",
               "work_.charge_counted(refiling_of(stack_[first].place))"),
    *edit("a dict's refiling keeps the work of filing its keys", L,
          "    add_refiling(place, work_.used() - before);",
          "    if (!({ON})) add_refiling(place, work_.used() - before);"),
    *edit("comparing a tuple walks its items", L,
          "    whole.compare_walk = add_cost(whole.compare_walk, part.compare_walk);",
          "    whole.compare_walk =\n"
          "        add_cost(whole.compare_walk, (({ON}) && holds == Holds::kItem) ? 0 : part.compare_walk);"),
    *edit("hashing a tuple walks its items", L,
          "    whole.hash_walk = add_cost(whole.hash_walk, part.hash_walk);",
          "    whole.hash_walk =\n"
          "        add_cost(whole.hash_walk, (({ON}) && holds == Holds::kItem) ? 0 : part.hash_walk);"),
    *edit("a tuple's refiling counts its items'", L,
          "    refiling = add_cost(refiling, refiling_of(entry.place));",
          "    if (!({ON})) refiling = add_cost(refiling, refiling_of(entry.place));"),
    *edit("a tuple's refiling kept when its MEMOIZE comes after a frame's end", L,
          "    add_refiling(static_cast<std::uint32_t>(memo_.size()), made_refiling_);",
          "    if (!({ON})) add_refiling(static_cast<std::uint32_t>(memo_.size()), made_refiling_);"),
    # Each key a BUILD copies into its object, by an insert or an attribute set.
    *uncharged("a BUILD's copied keys charged", L,
               "    if (!work_.charge(units)) return fail(refused::kWork);",
               "!work_.charge(units)", paths=BUILD_COPIES),
    *uncharged("a BUILD's copies' memory kept", L,
               "    return work_.keep(Work::kKeptPerKey) || fail(refused::kMemory);",
               "work_.keep(Work::kKeptPerKey)", paths=BUILD_COPIES),
    *edit("a BUILD's copy priced as an insert or an attribute set", L,
          "    std::uint64_t units = attribute ? Work::kSetAttrPrice : Work::kInsertPrice;",
          "    std::uint64_t units =\n"
          "        ({ON}) ? 0 : (attribute ? Work::kSetAttrPrice : Work::kInsertPrice);",
          paths=BUILD_COPIES),
    *edit("a BUILD's copied text key charged its interning", L,
          "      units += Work::kComparePrice * text_cost(bytes);",
          "      if (!({ON})) units += Work::kComparePrice * text_cost(bytes);",
          paths=BUILD_COPIES),
    *uncharged("a class lookup charged", L,
               "  if (!work_.charge(Work::kCallPrice)) return fail(refused::kWork);",
               "!work_.charge(Work::kCallPrice)"),
    *uncharged("an extension code's lookups charged", L,
               "  if (!work_.charge(2 * Work::kCallPrice)) return fail(refused::kWork);",
               "!work_.charge(2 * Work::kCallPrice)"),
]

U, M, H = "unpack.cpp", "merge.cpp", "unpack.hpp"
RULES += [
    # The packed reader: texts and references.
    *refusal("packed: a text within the bytes left", U,
             "  if (!count(at) || (tag == kStr && !claims_.fits(left(), at))) return damaged(",
             "!claims_.fits(left(), at)", paths={"value": "!intern", "attribute name": "intern"}),
    *refusal("packed: a text's length read whole", U,
             "  if (!count(at) || (tag == kStr && !claims_.fits(left(), at))) return damaged(",
             "!count(at)"),
    *edit("packed: an invalid text is damage", U,
          "      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;",
          "      if (({ON}) || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;"),
    *refusal("packed: a text met before", U,
             "  } else if (at >= texts_.size()) {", "at >= texts_.size()"),
    *refusal("packed: a value's tag", U,
             "  if (!byte(tag)) return damaged(\"truncated\");\n  if (tag != kMemo)", "!byte(tag)"),
    *refusal("packed: a memoized value's tag", U,
             "  if (!byte(tag)) return damaged(\"truncated\");\n  if (tag != kList &&", "!byte(tag)"),
    *refusal("packed: a memo place only for a container or object", U,
             "  if (tag != kList && tag != kTuple && tag != kDict && tag != kObject) {",
             "tag != kList && tag != kTuple && tag != kDict && tag != kObject"),
    *refusal("packed: a reference read whole", U,
             "  if (!count(at) || at >= memo_.size() || !memo_[at].obj) {", "!count(at)"),
    *refusal("packed: a reference to a memo place given", U,
             "  if (!count(at) || at >= memo_.size() || !memo_[at].obj) {", "at >= memo_.size()"),
    *refusal("packed: a reference to a value already made", U,
             "  if (!count(at) || at >= memo_.size() || !memo_[at].obj) {", "!memo_[at].obj"),
    *refusal("packed: a changeable object met once when merged", U,
             "  if (!claims_.may_share(memo_[at].changeable)) {",
             "!claims_.may_share(memo_[at].changeable)"),
    *refusal("packed: an int read whole", U,
             "      if (!raw(&i, sizeof i)) return damaged(", "!raw(&i, sizeof i)"),
    *refusal("packed: a float read whole", U,
             "      if (!raw(&d, sizeof d)) return damaged(", "!raw(&d, sizeof d)"),
    *refusal("packed: nested within the bound", U,
             "      if (!claims_.enter()) return damaged(refused::kNesting);", "!claims_.enter()",
             paths={t: "tag == k%s" % t for t in ["List", "Tuple", "Dict", "Object"]}),
    *edit("packed: an unknown tag is damage", U,
          "    default:\n      return damaged(\"unknown tag\");",
          "    default:\n      if ({ON}) return Ref::borrow(Py_None);\n"
          "      return damaged(\"unknown tag\");"),
    *refusal("packed: a key hashed within the bound", U,
             "  if (depth_ > static_cast<std::uint32_t>(kMaxNesting)) {",
             "depth_ > static_cast<std::uint32_t>(kMaxNesting)"),
    *edit("packed: a key hashed within the bound, exactly", U,
          "  if (depth_ > static_cast<std::uint32_t>(kMaxNesting)) {",
          "  if (({ON}) ? depth_ >= static_cast<std::uint32_t>(kMaxNesting)\n"
          "             : depth_ > static_cast<std::uint32_t>(kMaxNesting)) {"),
    *edit("packed: a key that fails to file is damage", U,
          "  if (!deep && !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;",
          "  if (({ON}) || (!deep && !PyErr_ExceptionMatches(PyExc_TypeError))) return nullptr;",
          paths={"nested too deeply": "deep", "unhashable": "!deep"}),
    *uncharged("packed: a key's hashing charged", U,
               "  if (!work_.hash(hash_walk_)) return static_cast<bool>(damaged(refused::kWork));",
               "!work_.hash(hash_walk_)",
               paths={"mapping": "(container >> 63) == 0", "merged name": "(container >> 63) != 0"}),
    *edit("packed: a key filed with its hash's group (comparisons charged, sharing bounded)", U,
          "  const char* why = work_.file_key(container, hash, compare_walk_, /*plain=*/true, nullptr,",
          "  const char* why = ({ON}) ? nullptr : work_.file_key(container, hash, compare_walk_,"
          " /*plain=*/true, nullptr,",
          paths={"mapping": "(container >> 63) == 0", "merged name": "(container >> 63) != 0"}),
    *refusal("packed: no key twice", U,
             "  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())) != size) {",
             "static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())) != size"),
    *refusal("packed: an attribute name's tag", U,
             "  if (!byte(tag)) return damaged(\"truncated\");\n  if (tag != kStr && tag != kStrRef)",
             "!byte(tag)",
             unreachable="every name is an item of a count claimed against the bytes left: a"
             " byte is left for its tag"),
    *refusal("packed: an attribute name is a text", U,
             "  if (tag != kStr && tag != kStrRef) return damaged(\"attribute name expected\");",
             "tag != kStr && tag != kStrRef"),
    *edit("packed: each slot once, in slot order", U,
          "  for (std::ptrdiff_t k = after + 1; k < size; ++k) {",
          "  for (std::ptrdiff_t k = ({ON}) ? 0 : after + 1; k < size; ++k) {"),
    *refusal("packed: an object's class read", U,
             "  if (!byte(cls)) return damaged(\"truncated\");", "!byte(cls)"),
    *refusal("packed: an object's class known", U,
             "  if (cls >= layouts_.size()) return damaged(\"unknown class\");",
             "cls >= layouts_.size()"),
    *refusal("packed: attributes only for an object with them", U,
             "  if (size > 0 && !layout.has_dict) return damaged(", "size > 0 && !layout.has_dict"),
    *refusal("packed: a packed file begins with its mark", U,
             "  if (size < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0) {",
             "size < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0"),
    *refusal("packed: nothing after the value", U,
             "                         if (result && !unpacker.at_end()) {", "!unpacker.at_end()"),

    # What the reader reads past without making it (a merge skips a held
    # record's other values).
    *refusal("packed, skipped: a value's tag", U,
             "  if (!byte(tag)) return static_cast<bool>(damaged(\"truncated\"));\n  switch (tag) {",
             "!byte(tag)"),
    *refusal("packed, skipped: a number read whole", U,
             "      if (end_ - p_ < 8) return static_cast<bool>(damaged(\"truncated number\"));",
             "end_ - p_ < 8"),
    *edit("packed, skipped: an unknown tag is damage", U,
          "    default:\n      return static_cast<bool>(damaged(\"unknown tag\"));",
          "    default:\n      if ({ON}) return true;\n"
          "      return static_cast<bool>(damaged(\"unknown tag\"));"),
    *refusal("packed, skipped: an object's class read", U,
             "    if (!byte(cls)) return static_cast<bool>(damaged(\"truncated\"));", "!byte(cls)"),
    *refusal("packed, skipped: an object's class known", U,
             "    if (cls >= layouts_.size()) return static_cast<bool>(damaged(\"unknown class\"));",
             "cls >= layouts_.size()"),
    *refusal("packed, skipped: nested within the bound", U,
             "  if (!claims_.enter()) return static_cast<bool>(damaged(refused::kNesting));\n"
             "  bool ok = true;", "!claims_.enter()",
             paths={t: "tag == k%s" % t for t in ["List", "Tuple", "Object"]}),
    *refusal("packed, skipped: attributes only for an object with them", U,
             "  if (size > 0 && !layout.has_dict) {\n    return static_cast<bool>(damaged(",
             "size > 0 && !layout.has_dict"),

    # Counts: claimed against the bytes left, at each reader of a container.
    *requires("packed: a count within the bytes left", H,
              "    return count(out) && out <= left() && claims_.open(", "out <= left()"),
    *edit("packed: counts claimed together within the bytes left", H,
          "    return count(out) && out <= left() && claims_.open(left(), std::uint64_t{out} * per_entry);",
          "    return count(out) && out <= left() &&\n"
          "           claims_.open(({ON}) ? static_cast<std::size_t>(-1) : left(),"
          " std::uint64_t{out} * per_entry);"),
    *entries_site("packed: a sequence's count claimed", U,
                  "  if (!entries(size, 1)) return damaged(refused::kLength);\n  const auto n", 1,
                  paths={"list": "list", "tuple": "!list"}),
    *entries_site("packed: a mapping's count claimed", U,
                  "  if (!entries(size, 2)) return damaged(refused::kLength);\n  Ref dict", 2),
    *entries_site("packed: an object's attribute count claimed", U,
                  "  if (!entries(size, 2)) return damaged(refused::kLength);\n"
                  "  if (size > 0 && !layout.has_dict) return damaged(", 2),
    *entries_site("packed: a rebuilt object's state counts claimed", U,
                  "    if (!entries(size, 2)) return damaged(refused::kLength);\n"
                  "    state = Ref::borrow(Py_None);", 2),
    *entries_site("packed: a slot count claimed", H,
                  "  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));\n"
                  "  std::ptrdiff_t last = -1;", 2),
    *entries_site("packed, skipped: a sequence's count claimed", U,
                  "    ok = entries(size, 1) || static_cast<bool>(damaged(refused::kLength));", 1,
                  paths={"list": "tag == kList", "tuple": "tag == kTuple"}),
    *entries_site("packed, skipped: an object's attribute count claimed", U,
                  "  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));\n"
                  "  if (size > 0 && !layout.has_dict) {", 2),
    # Each item claimed by a count is settled by the reader that reads it.
    *item_reader("packed: an item settled as it is read",
                 "  Ref read_item() {\n    claims_.begin_item();\n"),
    *item_reader("packed: an attribute name settled as it is read",
                 "  Ref read_item_name() {\n    claims_.begin_item();\n"),
    *item_reader("packed, skipped: an item settled as it is read past",
                 "  bool skip_item() {\n    claims_.begin_item();\n"),
    *item_reader("merged: a collection's or mapping's item settled as its tag is taken",
                 "  bool item_tag_is(std::uint8_t expected) {\n    claims_.begin_item();\n"),
    *item_reader("merged: a held record settled as its head is taken",
                 "    claims_.begin_item();\n    p_ += 2;\n"),

    # The one-step merge.
    *entries_site("merged: a held record's attribute count claimed", M,
                  "  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));\n"
                  "  if (size != 0) return", 2),
    *refusal("merged: no attributes for a held record", M,
             "  if (size != 0) return static_cast<bool>(damaged(", "size != 0"),
    *refusal("merged: a held record nested within the bound", M,
             "    if (!claims_.enter()) return static_cast<bool>(damaged(refused::kNesting));",
             "!claims_.enter()", unreachable="a held record is read at the fourth level"),
    *entries_site("merged: the mapping's count claimed", M,
                  "  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));\n"
                  "  Repeats repeats(size);", 2),
    *refusal("merged: no name twice", M,
             "  if (repeats.found) return static_cast<bool>(damaged(\"repeated key\"));",
             "repeats.found"),
    *refusal("merged: nothing after the mapping", M,
             "  if (!at_end()) return static_cast<bool>(damaged(\"data after the end\"));",
             "!at_end()"),
    # A record new to the result is merged in one step only when later
    # merges can add to it; else the general merge refuses it.
    *requires("merged: a new record of the merge's shape", M,
              "      return floats(entry.record.get(), gain_) && floats(entry.record.get(), cover_);",
              "floats(entry.record.get(), gain_) && floats(entry.record.get(), cover_)"),

    # What both readers share.
    *edit("claims: a count fits beside what the open claims owe", "claims.hpp",
          "    return bytes <= left && owed_ <= left - bytes;",
          "    return bytes <= left && (({ON}) || owed_ <= left - bytes);"),
    *refusal("claims: a claim opened only within the bytes left", "claims.hpp",
             "    if (!fits(left, items)) return false;", "!fits(left, items)"),
    *refusal("claims: the packed reader's nesting bound", "claims.hpp",
             "    if (nesting_ >= static_cast<std::uint32_t>(kMaxNesting)) return false;",
             "nesting_ >= static_cast<std::uint32_t>(kMaxNesting)"),
    *edit("claims: the packed reader's nesting bound, exactly", "claims.hpp",
          "    if (nesting_ >= static_cast<std::uint32_t>(kMaxNesting)) return false;",
          "    if (({ON}) ? nesting_ > static_cast<std::uint32_t>(kMaxNesting)\n"
          "               : nesting_ >= static_cast<std::uint32_t>(kMaxNesting)) {\n"
          "      return false;\n    }"),
    *requires("claims: a changeable object met once when merged", "claims.hpp",
              "  bool may_share(bool changeable) const { return !unshared_ || !changeable; }",
              "!unshared_ || !changeable"),
    *refusal("work: the budget", "claims.hpp",
             "    if (units > left_) return false;", "units > left_"),
    *requires("work: a hash that walks without end", "claims.hpp",
              "  bool hash(Cost walk) { return walk != kUnbounded && charge(kHashPrice * walk); }",
              "walk != kUnbounded",
              unreachable="charge() refuses the same units for any file under 16 GB"),
    *refusal("work: the memory budget", "claims.hpp",
             "    if (bytes > memory_left_) return false;", "bytes > memory_left_"),
    *uncharged("work: comparisons charged", "claims.cpp",
               "    if (!charge(kComparePrice * (static_cast<std::uint64_t>(walked) + 1))) return refused::kWork;",
               "!charge(kComparePrice * (static_cast<std::uint64_t>(walked) + 1))"),
    *refusal("work: comparisons of a group beyond counting", "claims.cpp",
             "    if (!(walked < static_cast<double>(kUnbounded))) return refused::kWork;",
             "!(walked < static_cast<double>(kUnbounded))",
             unreachable="charge() refuses the same for any file under 50 MB: the product"
             " overflows only past 360 million keys"),
    *edit("work: a key's hash noted as filed", "claims.cpp",
          "  place = print;\n", "  if (!({ON})) place = print;\n"),
    *edit("work: a cheap key the filter alone knew counted", "claims.cpp",
          "  if (group.count == 0 && seen) group.count = kUnknownFirst | 1;",
          "  if (!({ON}) && group.count == 0 && seen) group.count = kUnknownFirst | 1;",
          unreachable="the 130th key is refused either way, and the cheap comparison it"
          " charges each later key is paid many times over by the key's bytes: it decides"
          " only at the budget's very edge"),
    *edit("work: comparing keys walks their items", "claims.cpp",
          "  const double root = compare == kUnbounded ? HUGE_VAL : std::sqrt(static_cast<double>(compare));",
          "  const double root = ({ON}) ? 0.0\n"
          "                    : compare == kUnbounded ? HUGE_VAL : std::sqrt(static_cast<double>(compare));"),
    *refusal("work: at most 128 keys of one hash", "claims.cpp",
             "  if (charged && count - (unknown ? 1 : 0) >= kMostSharing) return refused::kSharing;",
             "charged && count - (unknown ? 1 : 0) >= kMostSharing"),
    *edit("work: at most 128 keys of one hash, exactly", "claims.cpp",
          "  if (charged && count - (unknown ? 1 : 0) >= kMostSharing) return refused::kSharing;",
          "  if (charged && (({ON}) ? count - (unknown ? 1 : 0) > kMostSharing\n"
          "                        : count - (unknown ? 1 : 0) >= kMostSharing)) {\n"
          "    return refused::kSharing;\n  }"),
    # The names a collection merges, across its result files.
    *edit("merge: the earlier files' names of a hash carried into a packed file's", "unpack.cpp",
          "  if (earlier != nullptr) work_.carry(container, hash, earlier->filed(container, hash));",
          "  if (earlier != nullptr && !({ON})) work_.carry(container, hash, earlier->filed(container, hash));"),
    *edit("merge: beyond the bound through earlier files, the collection's text", "unpack.cpp",
          "  if (why == refused::kSharing && earlier != nullptr) why = refused::kNames;",
          "  if (!({ON}) && why == refused::kSharing && earlier != nullptr) why = refused::kNames;"),
    *edit("merge: a packed file's new names recorded once merged", "merge.cpp",
          "      if (!entry.target && entry.hash != -1) names->note(kMergedNames, entry.hash, entry.cost);",
          "      if (!({ON}) && !entry.target && entry.hash != -1) names->note(kMergedNames, entry.hash, entry.cost);"),
    *refusal("merge: a pickled file's names within the collection's bound", "merge.cpp",
             "      if (earlier >= kNamesOfOneHash || cost > kCheapName) {",
             "earlier >= kNamesOfOneHash"),
    *refusal("merge: a pickled file's name of an earlier file's hash cheap to compare", "merge.cpp",
             "      if (earlier >= kNamesOfOneHash || cost > kCheapName) {",
             "cost > kCheapName"),
    *edit("merge: a pickled file's new names recorded", "merge.cpp",
          "    if (held == 0) record->note(kMergedNames, hash, kCheapName);",
          "    if (!({ON}) && held == 0) record->note(kMergedNames, hash, kCheapName);"),
    *edit("merge: a frozenset name's items of one hash compared with each other", "claims.cpp",
          "    cost += frozenset_item_walk(group->second, static_cast<Cost>(walk));",
          "    cost += ({ON}) ? static_cast<Cost>(walk)\n"
          "                   : frozenset_item_walk(group->second, static_cast<Cost>(walk));"),
    *edit("work: numbers and tuples collide at will", "claims.cpp",
          "  return !(g_seeded_text_hashes && (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)));",
          "  return !({ON}) &&\n"
          "         !(g_seeded_text_hashes && (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)));"),
]


# ---------------------------------------------------------------------------
# Applying a rule: the mutated text of each file it changes.

def original(file):
    with open(os.path.join(ROOT, STORE, file)) as f:
        return f.read()


def mutated(rule):
    """{file: changed text} for `rule`, or (None, what is missing): a text
    not found, or found more than once, has moved."""
    texts = {}
    for file, text, mutant in rule.edits:
        if file not in texts:
            texts[file] = original(file)
        found = texts[file].count(text)
        if found != 1:
            return None, "%s: %s %r" % (file, "not found" if found == 0 else "found %d times"
                                        % found, text.strip().splitlines()[0][:70])
        texts[file] = texts[file].replace(text, mutant)
    return texts, None


# ---------------------------------------------------------------------------
# The pytest plugin (-p tests.rule_mutations): notes each test as it starts
# and ends, and each failure, in the file RULE_MUTATIONS_LOG names, so that
# the sweep knows the first failing test, or the one a crash ended.

def _note(line):
    path = os.environ.get(LOG)
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def pytest_collection_modifyitems(session, config, items):
    """The tests RULE_MUTATIONS_FIRST names (node id prefixes, a line each)
    first, in its order; the others as they were."""
    first = [prefix for prefix in os.environ.get(FIRST, "").split("\n") if prefix]
    if first:
        items.sort(key=lambda item: next(
            (k for k, prefix in enumerate(first) if item.nodeid.startswith(prefix)), len(first)))


def pytest_runtest_logstart(nodeid, location):
    _note("start " + nodeid)


def pytest_runtest_logfinish(nodeid, location):
    _note("end " + nodeid)


def pytest_runtest_logreport(report):
    if report.failed:
        _note("failed " + report.nodeid)


def pytest_collectreport(report):
    if report.failed:
        _note("failed collecting " + report.nodeid)


# ---------------------------------------------------------------------------
# A scratch copy of the tree, its build and a copy of the installed package
# with the built module in it: one per job.

def installed_package():
    spec = importlib.util.find_spec("quorlith")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("quorlith is not installed in this interpreter: pip install . first")
    return list(spec.submodule_search_locations)[0]


def sync(source, target):
    """Copies the files of `source` that `target` lacks or holds otherwise,
    leaving the others (and their times, for the build) alone. A copy is
    newer than what was built from the file it replaces (an interrupted
    sweep leaves a changed source behind), so the build takes it."""
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        into = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(into, exist_ok=True)
        for name in files:
            there = os.path.join(into, name)
            if not os.path.exists(there) or not filecmp.cmp(os.path.join(folder, name), there,
                                                            shallow=False):
                shutil.copy(os.path.join(folder, name), there)


class Job:
    def __init__(self, number, package, timeout, everything):
        self.folder = os.path.join(SCRATCH, "job%d" % number)
        self.tree = os.path.join(self.folder, "tree")
        self.build = os.path.join(self.folder, "build")
        self.site = os.path.join(self.folder, "site")
        self.package, self.timeout, self.everything = package, timeout, everything
        self.changed = {}  # file: text, as written into the tree now
        self.process = None
        # Set by end(): no test run starts after it.
        self.ending = False
        self.lock = threading.Lock()
        self.first = ""  # the tests to run first, for the plugin

    def prepare(self):
        os.makedirs(self.tree, exist_ok=True)
        cmake_lists = os.path.join(self.tree, "CMakeLists.txt")
        if not os.path.exists(cmake_lists) or not filecmp.cmp(
                os.path.join(ROOT, "CMakeLists.txt"), cmake_lists, shallow=False):
            shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), cmake_lists)
        sync(os.path.join(ROOT, "src"), os.path.join(self.tree, "src"))
        # The tests as they are now: editing them while the sweep runs
        # changes nothing in it.
        shutil.copy2(os.path.join(ROOT, "pyproject.toml"), os.path.join(self.tree, "pyproject.toml"))
        shutil.rmtree(os.path.join(self.tree, "tests"), ignore_errors=True)
        shutil.copytree(os.path.join(ROOT, "tests"), os.path.join(self.tree, "tests"),
                        ignore=shutil.ignore_patterns("__pycache__", ".hypothesis"))
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            done = subprocess.run(["cmake", "-S", self.tree, "-B", self.build, *generator,
                                   "-DCMAKE_BUILD_TYPE=Release",
                                   "-DPython_EXECUTABLE=" + sys.executable],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit("configuring %s failed:\n%s" % (self.build, done.stdout + done.stderr))
        shutil.rmtree(self.site, ignore_errors=True)
        shutil.copytree(self.package, os.path.join(self.site, "quorlith"),
                        ignore=shutil.ignore_patterns("__pycache__"))

    def write(self, texts):
        """The tree with `texts` (file: text) in place of the sources, every
        other file of the store module as the worktree holds it."""
        for file in set(self.changed) - set(texts):
            self._put(file, original(file))
        for file, text in texts.items():
            if self.changed.get(file) != text:
                self._put(file, text)
        self.changed = dict(texts)

    def _put(self, file, text):
        with open(os.path.join(self.tree, STORE, file), "w") as f:
            f.write(text)

    def built(self):
        """Builds the module: None, or the compiler's complaint."""
        done = subprocess.run(["cmake", "--build", self.build, "--target", TARGET],
                              capture_output=True, text=True)
        if done.returncode != 0:
            lines = [l for l in (done.stdout + done.stderr).splitlines() if "error" in l]
            return (lines or ["build failed"])[0][:200]
        made = [name for name in os.listdir(self.build)
                if name.startswith(TARGET + ".") and name.endswith(".so")]
        for name in os.listdir(os.path.join(self.site, "quorlith")):
            if name.startswith(TARGET + "."):
                os.remove(os.path.join(self.site, "quorlith", name))
        shutil.copy2(os.path.join(self.build, made[0]), os.path.join(self.site, "quorlith"))
        return None

    def run_tests(self, first):
        """Runs the store's tests, those of `first` first, stopping at the
        first failure: (outcome, the test). A failure is run again alone;
        one that passes then is the test's own (a timing under load), and
        the run goes on without it."""
        tests = os.path.join(self.tree, TESTS)
        names = sorted(n for n in os.listdir(tests) if n.startswith("test_") and n.endswith(".py")
                       and (self.everything or not n.startswith(POOL)))
        rank = {name: k for k, name in enumerate(list(first) + ORDER)}
        names.sort(key=lambda n: rank.get(n, len(rank)))
        paths = [os.path.join(tests, n) for n in names]
        self.first = "\n".join(TESTS + "/" + t for t in first)
        flaky = []
        while True:
            outcome, nodeid, how = self._pytest(paths + ["--deselect=" + n for n in flaky])
            if outcome != "killed" or nodeid in flaky or len(flaky) == 3 or self.ending:
                break
            again = self._pytest([os.path.join(self.tree, nodeid)])[0]
            if again == "killed":
                break
            flaky.append(nodeid)
        short = how + nodeid.replace("tests/fenwix/", "")
        if flaky:
            short += " (passed when run again: %s)" % ", ".join(
                n.replace("tests/fenwix/", "") for n in flaky)
        return outcome, short

    def _pytest(self, args):
        log = os.path.join(self.folder, "log")
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [self.site, self.tree] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
        env[LOG] = log
        env[FIRST] = self.first
        command = [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                   "-p", "tests.rule_mutations", "-o", "addopts=", "--rootdir", self.tree, *args]
        with self.lock:
            if self.ending:
                return "stopped", "", ""
            self.process = subprocess.Popen(command, cwd=self.folder, env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        try:
            output = self.process.communicate(timeout=self.timeout)[0]
            returncode = self.process.returncode
        except subprocess.TimeoutExpired:
            self.stop()
            output, returncode = b"", None
        finally:
            self.process = None
        notes = open(log).read().splitlines() if os.path.exists(log) else []
        failed = [n.split(" ", 1)[1] for n in notes if n.startswith("failed ")]
        started = [n.split(" ", 1)[1] for n in notes if n.startswith("start ")]
        ended = {n.split(" ", 1)[1] for n in notes if n.startswith("end ")}
        running = [n for n in started if n not in ended]
        if returncode is None:
            return "killed", running[-1] if running else "collection", "timeout in "
        if failed:
            return "killed", failed[0], ""
        if returncode == 0:
            return "survived", "", ""
        if running:
            return "killed", running[-1], "crash (%s) in " % returncode
        tail = output.decode(errors="replace").strip().splitlines()[-3:]
        return "error", " / ".join(tail), "pytest exit %s: " % returncode

    def stop(self):
        from tests.fenwix.test_pool_processes import kill_group
        process = self.process
        if process is not None and process.poll() is None:
            kill_group(process)

    def end(self):
        """Stops the test run under way, and lets no other start."""
        with self.lock:
            self.ending = True
        self.stop()


# ---------------------------------------------------------------------------
# The sweep.

def check(job, rule):
    """(outcome, detail) of one rule on one job."""
    texts, missing = mutated(rule)
    if texts is None:
        return "moved", missing
    job.write(texts)
    complaint = job.built()
    if complaint is not None:
        return "broken", complaint
    return job.run_tests(rule.first)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="only the rules whose name holds one of these")
    parser.add_argument("--jobs", type=int, default=2, help="rules checked at once (2)")
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds a rule's test run may take (300)")
    parser.add_argument("--all-tests", action="store_true",
                        help="the job pool's tests (%s*) too" % POOL)
    parser.add_argument("--list", action="store_true", help="list the rules and stop")
    parser.add_argument("--unreachable", action="store_true",
                        help="run the rules the table calls unreachable too")
    args = parser.parse_args()

    rules = [r for r in RULES if not args.names or any(n in r.name for n in args.names)]
    names = [r.name for r in RULES]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        sys.exit("rules named twice: %s" % ", ".join(sorted(duplicates)))
    if args.list:
        for r in rules:
            print(r.name + ("   (unreachable: %s)" % r.unreachable if r.unreachable else ""))
        return 0

    package = installed_package()
    for name in os.listdir(os.path.join(ROOT, "src", "quorlith", "fenwix")):
        mine = os.path.join(ROOT, "src", "quorlith", "fenwix", name)
        if name.endswith(".py") and not filecmp.cmp(mine, os.path.join(package, "fenwix", name),
                                                     shallow=False):
            sys.exit("the installed package is older than src/quorlith/fenwix/%s: pip install ."
                     % name)

    results = {}
    todo = queue.Queue()
    todo.put(None)  # the run without any change
    for r in rules:
        if r.unreachable and not args.unreachable:
            texts, missing = mutated(r)
            results[r.name] = ("moved", missing) if texts is None else (
                "unreachable", r.unreachable)
        else:
            todo.put(r)
    total = todo.qsize()
    jobs = [Job(k, package, args.timeout, args.all_tests) for k in range(max(1, args.jobs))]
    stopping = threading.Event()
    lock = threading.Lock()
    started = time.monotonic()
    done = [0]

    def work(job):
        job.prepare()
        try:
            while not stopping.is_set():
                try:
                    rule = todo.get_nowait()
                except queue.Empty:
                    return
                begun = time.monotonic()
                if rule is None:
                    job.write({})
                    complaint = job.built()
                    outcome = ("broken", complaint) if complaint else job.run_tests(())
                    name = "(no change)"
                else:
                    outcome = check(job, rule)
                    name = rule.name
                if stopping.is_set():
                    return
                with lock:
                    results[name] = outcome
                    done[0] += 1
                    print("[%d/%d] %-8s %5.0fs  %s%s" % (
                        done[0], total, outcome[0], time.monotonic() - begun, name,
                        "  -- " + outcome[1] if outcome[1] else ""), flush=True)
        finally:
            job.write({})

    threads = [threading.Thread(target=work, args=(job,), daemon=True) for job in jobs]
    for t in threads:
        t.start()
    try:
        for t in threads:
            while t.is_alive():
                t.join(0.5)
    except KeyboardInterrupt:
        stopping.set()
        for job in jobs:
            job.end()
        print("\ninterrupted: the worktree was not changed; scratch copies are in %s" % SCRATCH)
        return 130

    baseline = results.pop("(no change)", None)
    width = max(len(r.name) for r in rules)
    print("\n%-*s  %-11s  %s" % (width, "rule", "outcome", "first failing test / why"))
    for r in rules:
        outcome, detail = results.get(r.name, ("not run", ""))
        print("%-*s  %-11s  %s" % (width, r.name, outcome, detail))
    counts = {}
    for r in rules:
        outcome = results.get(r.name, ("not run",))[0]
        counts[outcome] = counts.get(outcome, 0) + 1
    print("\n%s; %.0f s" % (", ".join("%d %s" % (n, o) for o, n in sorted(counts.items())),
                            time.monotonic() - started))
    bad = baseline is not None and baseline[0] != "survived"
    if bad:
        print("THE TESTS FAIL WITHOUT ANY CHANGE: %s %s" % baseline)
    for r in rules:
        outcome = results.get(r.name, ("not run",))[0]
        expected = ("unreachable", "survived") if r.unreachable else ("killed",)
        if outcome not in expected:
            bad = True
            if r.unreachable and outcome == "killed":
                print("called unreachable, but killed: %s" % r.name)
    return 1 if bad else 0

if __name__ == "__main__":
    sys.exit(main())
