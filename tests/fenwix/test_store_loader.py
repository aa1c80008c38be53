"""The store's own loader of the pickled form: what it reads through its
window on a file gives what the runtime's unpickler gives, however the
pickle is framed; it calls the built-ins only as the pickler writes them; and
it bounds nesting only where the runtime recurses without a guard, counted
through every memo reference."""

import copyreg
import io
import itertools
import pickle
import pickletools
import sys

import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy

from quorlith import _sylvane_store
from quorlith.fenwix import _store

from .store_files import (Pickle, assert_row, assert_same, load_pickle, read_rows_alone,
                          slice_chain)
from . import work_files as work
from .test_fenwix_faults import run_alone
from .test_store_grammar import nesting_bound


def unframed(data):
    """`data` with its FRAME opcodes taken out: the same opcodes, read from
    the file as they come."""
    out, last = [], 0
    for op, _, pos in pickletools.genops(data):
        if op.name == "FRAME":
            out.append(data[last:pos])
            last = pos + 9
    out.append(data[last:])
    return b"".join(out)


def blob(k, size):
    return bytes([k % 256]) * size


# Values whose pickles put the window through its paths: frames of every
# size, texts and byte strings larger than a frame written outside the
# frames, and items a frame ends inside.
VALUES = {
    "many small items": lambda: [("name %d" % k, k, k * 0.5) for k in range(30_000)],
    "large byte strings between frames": lambda: [blob(k, 70_000 + k) for k in range(20)],
    "a large text": lambda: ["x" * 300_000, "é" * 100_000],
    "large byte arrays": lambda: [bytearray(blob(k, 100_000)) for k in range(3)],
    "byte strings of every small size": lambda: [blob(k, k) for k in range(600)],
    "shared items across frames": lambda: (lambda t: [t] * 50_000 + [{t: t}])(("a", "b")),
}


@pytest.mark.parametrize("framing", ["framed", "unframed"])
@pytest.mark.parametrize("name", list(VALUES))
def test_a_file_read_through_the_window_loads_as_the_runtime_loads_it(tmp_path, name, framing):
    value = VALUES[name]()
    data = pickle.dumps(value, protocol=5)
    if framing == "unframed":
        data = unframed(data)
    path = tmp_path / "file"
    path.write_bytes(data)
    assert_same(value, fenwix.load_obj(str(path)))
    assert_same(value, load_pickle(data))


def test_a_file_cut_inside_a_large_byte_string_is_damage(tmp_path):
    data = pickle.dumps([blob(1, 200_000)], protocol=5)
    for cut in (len(data) // 2, len(data) - 3):
        path = tmp_path / "file"
        path.write_bytes(data[:cut])
        with pytest.raises(pickle.UnpicklingError, match="truncated|bad length"):
            fenwix.load_obj(str(path))


# ---------------------------------------------------------------------------
# The built-ins: protocol 4 writes a byte array as a call of bytearray with a
# byte string; nothing else calls it.

P4 = b"\x80\x04"


def called(name, args):
    """REDUCE of builtins.`name` with the opcodes `args` (each pushing one
    value) as its arguments, laid out as the pickler lays a call out."""
    p = Pickle()
    p.cls("builtins", name)
    if len(args) > 3:
        p.add(b"(", *args, b"t")
    else:
        p.add(*args, bytes([0x84 + len(args)]) if args else b")")
    if args:  # the empty tuple has no memo place
        p.memoize()
    p.add(b"R")
    p.memoize()
    return p.data()


@pytest.mark.parametrize("value", [bytearray(), bytearray(b"x"), bytearray(range(256)) * 300],
                         ids=["empty", "one byte", "large"])
def test_a_byte_array_written_by_protocol_4_loads(tmp_path, value):
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps({"buf": value, "again": [value]}, protocol=4))
    loaded = fenwix.load_obj(str(path))
    assert loaded == {"buf": value, "again": [value]} and loaded["buf"] is loaded["again"][0]


@pytest.mark.parametrize("name, args, refusal", [
    ("bytearray", [b"J\x00\xca\x9a\x3b"], "byte array of other than a byte string"),  # 10**9
    ("bytearray", [b"\x8c\x01x\x94"], "byte array of other than a byte string"),  # of a text
    ("bytearray", [b"C\x01x\x94", b"C\x01y\x94"], "byte array of other than a byte string"),
    ("range", [b"N", b"N", b"N", b"N"], "range of other than"),
    ("range", [b"K\x01", b"K\x02", b"K\x03", b"K\x04"], "range of other than"),
    ("complex", [b"K\x01", b"K\x02", b"K\x03"], "complex of other than"),
    ("complex", [b"\x8c\x011\x94"], "complex of other than"),  # complex("1") is 1+0j
    ("slice", [], "slice of other than"),
    ("slice", [b"N", b"N", b"N", b"N"], "slice of other than"),
], ids=["bytearray of an int", "bytearray of a text", "bytearray of two byte strings",
        "range of four Nones", "range of four ints", "complex of three ints", "complex of a text",
        "slice of nothing", "slice of four values"])
def test_a_built_in_called_otherwise_than_the_pickler_calls_it_is_refused(name, args, refusal):
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        load_pickle(called(name, args))


REBOUND = """
import builtins, copyreg, pickle, sys
import quorlith.fenwix as fenwix
path, name, code = sys.argv[1:4]
if code != "-":
    copyreg.add_extension("builtins", name, int(code))
setattr(builtins, name, lambda *args: args)
try:
    fenwix.load_obj(path)
    print("read")
except pickle.UnpicklingError as exc:
    print("refused:", exc)
"""


@pytest.mark.parametrize("data, name, code", [
    (pickle.dumps([range(3)], protocol=5), "range", "-"),
    (pickle.dumps([slice(1, 2)], protocol=5), "slice", "-"),
    (pickle.dumps([complex(1, 2)], protocol=5), "complex", "-"),
    (pickle.dumps([bytearray(b"x")], protocol=4), "bytearray", "-"),
    # range(3), its class by the extension code 240
    (b"\x80\x05\x82\xf0K\x03\x85\x94R\x94.", "range", "240"),
], ids=["range", "slice", "complex", "bytearray", "range by an extension code"])
def test_a_built_in_name_bound_to_another_object_is_refused(tmp_path, data, name, code):
    path = tmp_path / "file"
    path.write_bytes(data)
    out = run_alone(REBOUND, path, name, code)
    assert out.startswith("refused:") and "bound to another object" in out


# ---------------------------------------------------------------------------
# What the loader asks of its caller's lookups: find_class may answer any
# object, and a caller may give no lookup of extension codes; neither lets a
# file call what makes no instances. Read in a process of their own.

def named(module, name):
    return b"".join(b"\x8c" + bytes([len(t)]) + t.encode() + b"\x94" for t in (module, name))


def made_by(op):
    """A class named quorlith.sylvane.X made by `op` with no arguments."""
    ops = {"NEWOBJ": b")\x81", "NEWOBJ_EX": b")}\x94\x92"}
    return b"\x80\x05" + named("quorlith.sylvane", "X") + b"\x93\x94" + ops[op] + b"\x94."


def read_with(find_class, extension):
    return lambda data: _sylvane_store.load_pickle(data, pickle.UnpicklingError, False,
                                                   find_class, extension)


LOOKUPS = {
    **{"%s without a lookup of extension codes" % op: (
        b"\x80\x05" + code + b"\x94.", "extension code", read_with(_store._allowed_class, None))
       for op, code in [("EXT1", b"\x82\x01"), ("EXT2", b"\x83\x01\x00"),
                        ("EXT4", b"\x84\x01\x00\x00\x00")]},
    # NEWOBJ_EX is refused before what it names is looked at
    **{"%s of a function" % op: (
        made_by(op), refusal, read_with(lambda module, name: len, _store._extension_name))
       for op, refusal in [("NEWOBJ", "not a type"), ("NEWOBJ_EX", "otherwise than by NEWOBJ")]},
    **{"%s of a type that makes no instances" % op: (
        made_by(op), refusal,
        read_with(lambda module, name: type(iter(())), _store._extension_name))
       for op, refusal in [("NEWOBJ", "makes no instances"),
                           ("NEWOBJ_EX", "otherwise than by NEWOBJ")]},
    # X, answered by slice, called with slice(1), taken off, and slice(1)
    # met again in its place: of its type, but not of the kind it was made
    # as; a class other than a built-in's name is never called by REDUCE
    "POP after a call replaced by a value of its type made otherwise": (
        b"\x80\x05" + named("builtins", "slice") + b"\x93\x94K\x01\x85\x94R\x94"
        + named("quorlith.sylvane", "X") + b"\x93\x94h\x07h\x04\x85\x94R0h\x04.",
        "otherwise than by NEWOBJ",
        read_with(lambda module, name: slice if name == "X" else _store._allowed_class(module, name),
                  _store._extension_name)),
}


@pytest.fixture(scope="module")
def lookups_read():
    return read_rows_alone(__name__, "LOOKUPS")


@pytest.mark.parametrize("name", list(LOOKUPS))
def test_what_a_lookup_answers_is_checked_before_it_is_called(lookups_read, name):
    assert_row(lookups_read, name, LOOKUPS[name][1])


# A file cut short while the loader reads it, as another process truncating
# it in place would: finding the class it names, a call out to Python, cuts
# it before the rest of the file is read.
CUT_WHILE_READ = """
import os, pickle, sys
from quorlith import _sylvane_store
from quorlith.fenwix import _store

path = sys.argv[1]

def find_class(module, name):
    os.truncate(path, 100)
    return _store._allowed_class(module, name)

with open(path, "rb") as f:
    try:
        _sylvane_store.load_pickle(f.fileno(), pickle.UnpicklingError, False, find_class,
                                   _store._extension_name)
        print("read")
    except pickle.UnpicklingError as exc:
        print("refused:", exc)
"""


def test_a_file_cut_while_it_is_read_is_damage(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps([range(3), blob(7, 200_000)], protocol=5))
    assert run_alone(CUT_WHILE_READ, path).split() == ["refused:", "damaged", "object", "file:",
                                                      "truncated"]


# ---------------------------------------------------------------------------
# Nesting: bounded where the runtime recurses without a guard (hashing
# tuples where they are hashed, freeing slices), counted through memo
# references however shallow the pickler writes it; lists, dicts, objects
# and tuples that nothing hashes nest through references as deep as they
# like, since the runtime compares and frees them with a guard.

def chained(make, levels):
    """[v1, v2, ..., vN] with v[k] = make(v[k-1]), which the pickler writes
    shallow: each v[k-1] is met again through its memo place."""
    out, last = [], None
    for _ in range(levels):
        last = make(last)
        out.append(last)
    return out


def node(last):
    made = sy.XgbTreeNode()
    made.LeftChild = last
    return made


DEEP = 12_000  # beyond any bound the store takes


TUPLE_CHAINS = {
    "tuples": lambda last: (last,),
    "pairs": lambda last: (last, 0),
    "triples": lambda last: (last, 0, 1),
    "tuples of four": lambda last: (last, 0, 1, 2),
}


@pytest.mark.parametrize("make, refused", [
    *[(make, False) for make in TUPLE_CHAINS.values()],
    (lambda last: slice(None, last), True),
    (lambda last: [last], False),
    (lambda last: {"next": last}, False),
    (node, False),
], ids=["tuples", "pairs", "triples", "tuples of four", "slices", "lists", "dicts", "objects"])
def test_nesting_through_references_is_bounded_only_where_the_runtime_has_no_guard(
        tmp_path, make, refused):
    value = chained(make, DEEP)
    data = pickle.dumps(value, protocol=5)
    path = tmp_path / "file"
    path.write_bytes(data)
    if refused:
        with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
            fenwix.load_obj(str(path))
    else:
        loaded = fenwix.load_obj(str(path))
        assert len(loaded) == DEEP and type(loaded[-1]) is type(value[-1])


# Where the runtime hashes a value: a dict's key, a set's or frozenset's
# item, and anything inside one of those.
HASHED_AT = {
    "a dict's key": lambda top: work.DictOf([(top, None)]),
    "a set's item": lambda top: work.SetOf([top]),
    "a frozenset's item": lambda top: work.FrozensetOf([top]),
    "inside a key": lambda top: work.DictOf([((1, top), None)]),
}


@pytest.mark.parametrize("where", list(HASHED_AT))
@pytest.mark.parametrize("chain", list(TUPLE_CHAINS))
def test_a_chain_of_tuples_is_refused_where_it_is_hashed(tmp_path, chain, where):
    """The chain above, its top hashed: written without being made (hashing
    it would take the test's own process past its stack)."""
    value = chained(TUPLE_CHAINS[chain], DEEP)
    data = work.pickled([value, HASHED_AT[where](value[-1])])
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        load_pickle(data)
    # Within the bound, the same loads, its top filed as it was.
    shallow = value[:1000]
    chain, container = load_pickle(work.pickled([shallow, HASHED_AT[where](shallow[-1])]))
    (key,) = container
    top = key[1] if where == "inside a key" else key
    assert top is chain[-1] and hash(top) == hash(shallow[-1])


def test_a_chain_of_tuples_within_the_bound_hashes(tmp_path):
    value = chained(lambda last: (last,), 1500)
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps(value, protocol=5))
    loaded = fenwix.load_obj(str(path))
    assert hash(loaded[-1]) == hash(value[-1])


@pytest.mark.skipif(sys.version_info < (3, 12), reason="slices hash from 3.12 on")
def test_slices_of_tuples_are_bounded_by_their_hashing(tmp_path):
    """slice(None, (last,)) chained three quarters of the bound deep: freed,
    one slice a level, it loads; hashed (as a set's item), a tuple and the
    slice's values a level each, twice the depth, it is refused."""
    value = chained(lambda last: slice(None, (last,)),
                    nesting_bound(sys.getrecursionlimit()) * 3 // 4)
    assert len(load_pickle(pickle.dumps(value, protocol=5))) == len(value)
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        load_pickle(work.pickled([value, work.SetOf([value[-1]])]))
    value = value[:len(value) // 3]
    back = load_pickle(pickle.dumps([value, {value[-1]}], protocol=5))
    assert len(back[0]) == len(value) and back[1] == {back[0][-1]}


def one_item_batch(data):
    """`data` with its only APPEND made a batch of one: MARK before the
    memo reference that APPEND takes, APPENDS in its place."""
    ops = list(pickletools.genops(data))
    (at,) = [k for k, (op, _, _) in enumerate(ops) if op.name == "APPEND"]
    item, append = ops[at - 1][2], ops[at][2]
    return data[:item] + b"(" + data[item:append] + b"e" + data[append + 1:]


@pytest.mark.parametrize("hold, rewrite", [
    (lambda last: [last], None),
    (lambda last: [last], one_item_batch),
    (lambda last: [last, None], None),
    # texts memoized before or after it in the same batch, which bring nothing
    (lambda last: ["a", "b", last], None),
    (lambda last: [last, "a", "b"], None),
    (lambda last: [("a", last), "b"], None),
    (lambda last: {"k": last}, None),
    (lambda last: {"k": last, "j": None}, None),
    (node, None),
    (lambda last: {node(last)}, None),
    (lambda last: frozenset([node(last)]), None),
    # hashable from 3.12: an item that holds no changeable value
    pytest.param(lambda last: {last}, None, marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="a slice is hashable from 3.12")),
], ids=["a list of one", "a list of one by a batch", "a list of two", "a list after texts",
        "a list before texts", "a list of a tuple of a text", "a dict of one",
        "a dict of two", "an object", "a set", "a frozenset", "a set of the slice"])
def test_a_chain_of_slices_counts_through_the_containers_it_passes(tmp_path, hold, rewrite):
    """Slices over None chained three fifths of the bound deep, the last held
    by a container (each slice met again through its memo place), and a chain
    as long over the container: freeing the last slice frees the first a
    native call deeper for each slice between, whatever holds them."""
    levels = nesting_bound(sys.getrecursionlimit()) * 3 // 5
    inner = chained(lambda last: slice(None, last), levels)
    held = hold(inner[-1])
    outer = chained(lambda last: slice(None, held if last is None else last), levels)
    data = pickle.dumps([inner, held, outer], protocol=5)
    path = tmp_path / "file"
    path.write_bytes(rewrite(data) if rewrite else data)
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        fenwix.load_obj(str(path))


@pytest.mark.parametrize("hold", [
    lambda held: (held,),
    lambda held: (held, 0),
    lambda held: (held, 0, 1),
    lambda held: (held, 0, 1, 2),
    lambda held: [held],
    lambda held: [held, 0],
    lambda held: {"k": held},
    lambda held: {"k": held, "j": 0},
], ids=["a tuple of one", "a tuple of two", "a tuple of three", "a tuple of four",
        "a list of one", "a list of two", "a dict of one", "a dict of two"])
def test_a_list_is_complete_once_what_holds_it_is_made(tmp_path, hold):
    """A list of a chain of slices two fifths of the bound deep, held by
    another value (which takes the list's own entry off the stack), then a
    chain as long over the list: the list is complete when the second chain
    refers to it, and is counted once."""
    levels = nesting_bound(sys.getrecursionlimit()) * 2 // 5
    inner = chained(lambda last: slice(None, last), levels)
    outer = chained(lambda last: slice(None, inner if last is None else last), levels)
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps([hold(inner), outer], protocol=5))
    assert len(fenwix.load_obj(str(path))) == 2


def slices_near_cycles(levels, chain, hold=lambda held: (held,)):
    """[S1, ..., Sn]: each S[k] a slice of hold(L[k]) (a tuple, or an object
    made of L[k]) that L[k] holds (a cycle), L[k] also holding a chain of
    `chain` slices over S[k-1]. The pickler writes it shallow, each S[k-1]
    met again through its memo place; each holder records the depth of its
    list before the chain is in it, so that counting only what is recorded,
    each level would seem `chain` deep, while freeing the whole may go
    through every level."""
    out, last = [], None
    for _ in range(levels):
        held = []
        looped = hold(held)
        for _ in range(chain):
            last = slice(None, last)
        held.extend([looped, last])
        last = slice(None, looped)
        out.append(last)
    return out


# What holds each list L[k] of slices_near_cycles(): the value that captures
# L[k] (a reference to it while it is still being filled), or a value made
# of one that did, which is near the cycle too.
NEAR_CYCLES = {
    "a tuple": lambda held: (held,),
    "a tuple of one": lambda held: ((held,),),
    "a tuple of two": lambda held: ((held,), 0),
    "a tuple of four": lambda held: ((held,), 0, 1, 2),
    "a list of one": lambda held: [(held,)],
    "a list of two": lambda held: [(held,), 0],
    "a dict of one": lambda held: {"k": (held,)},
    "a dict of two": lambda held: {"k": (held,), "j": 0},
    "a set": lambda held: {node((held,))},
    "an object given it": lambda held: node((held,)),
}


@pytest.mark.parametrize("hold", list(NEAR_CYCLES))
def test_slices_near_cycles_through_what_holds_them_are_counted_whole(tmp_path, hold):
    """200 levels of 500 slices each (100,000 slices on one path) are refused;
    of 5 each, held by tuples, they load. (Held by containers or objects,
    which the pickler meets first, each container is the one captured, and
    counted with all it holds: then 5 each are refused too.)"""
    path = tmp_path / "file"
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(50_000)
    small = [(5, False)] if hold.startswith("a tuple") else []
    try:
        for chain, refused in small + [(500, True)]:
            value = slices_near_cycles(200, chain, NEAR_CYCLES[hold])
            path.write_bytes(pickle.dumps(value, protocol=5))
            if refused:
                with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
                    fenwix.load_obj(str(path))
            else:
                assert len(fenwix.load_obj(str(path))) == len(value)
    finally:
        sys.setrecursionlimit(limit)


def test_slices_on_and_beside_cycles_load(tmp_path):
    path = tmp_path / "file"
    # A slice on a cycle, one beside a container that refers to itself, and
    # one of a list that is still on the stack when the slice is made.
    looped = []
    looped.append(slice(None, looped))
    beside = {"self": None}
    beside["self"] = beside
    sibling = [1]
    for value in [looped, [slice(1, beside)], [sibling, slice(None, sibling)]]:
        path.write_bytes(pickle.dumps(value, protocol=5))
        loaded = fenwix.load_obj(str(path))
        assert len(loaded) == len(value)
    # A recursive tuple beside a dict: the tuple is made while the dict is
    # still filled, and reaches it; the slice comes once the dict is complete.
    filled = {}
    made_inside = (filled,)
    filled["t"] = made_inside
    path.write_bytes(pickle.dumps([slice(None, made_inside)], protocol=5))
    loaded = fenwix.load_obj(str(path))
    assert loaded[0].stop[0]["t"] is loaded[0].stop


ENTRIES = "more entries than the file has bytes left"


@pytest.mark.parametrize("first, run, refusal", [
    (b"", b"(", "more marks"),
    (b"", b")", ENTRIES),
    (b"", b"N", ENTRIES),
    (b"", b"\x88", ENTRIES),
    (b"", b"\x89", ENTRIES),
    (b"", b"K\x01", ENTRIES),
    (b"", b"M\x01\x01", ENTRIES),
    (b"", b"J\x01\x01\x01\x01", ENTRIES),
    (b"", b"\x8a\x01\x01", ENTRIES),
    (b"", b"\x8b\x01\x00\x00\x00\x01", ENTRIES),
    (b"", b"G" + bytes(8), ENTRIES),
    (b"", b"\x82\x01", ENTRIES),
    (b"", b"\x83\x01\x00", ENTRIES),
    (b"", b"\x84\x01\x00\x00\x00", ENTRIES),
    (b"]\x94", b"h\x00", ENTRIES),
    (b"]\x94", b"j\x00\x00\x00\x00", ENTRIES),
], ids=["marks", "empty tuples", "Nones", "Trues", "Falses", "BININT1", "BININT2", "BININT",
        "LONG1", "LONG4", "floats", "EXT1", "EXT2", "EXT4", "BINGET", "LONG_BINGET"])
def test_what_the_stack_holds_never_outgrows_the_bytes_left_to_take_it(first, run, refusal):
    # Each open mark owes the opcode that takes it off; outside any mark, an
    # opcode takes at most three entries into one. An extension code here
    # stands for range.
    data = b"\x80\x04" + first + run * (1_000_000 // len(run))
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        _sylvane_store.load_pickle(data, pickle.UnpicklingError, False, _store._allowed_class,
                                   lambda code: ("builtins", "range"))


# ---------------------------------------------------------------------------
# Work: what the runtime really does with what a file makes, charged as it is
# asked for, each kind of it by itself: hashing (a tuple walks its items each
# time, a frozenset keeps its hash), comparing keys that share a hash (items
# and all; more than 128 of one container sharing one are refused by
# themselves), a constructor's arithmetic and the memory it keeps, and
# filing an object's state, met again through the memo, in each object
# given it. Each file below asks for a few times its budget, and at most
# about half a second of the runtime's time were it let through.

WORK = "more work than the file's size allows"
SHARING = "more than 128 keys of one container sharing one hash"
MEMORY = "more memory than the file's size allows"
AGAIN = "a call's arguments met again"
# One tuple of 20,000 items, met again through its memo place by every key:
# hashing each key walks it.
SHARED_ITEMS = tuple([None] * 20_000)


def keys_sharing_items(n):
    return [(SHARED_ITEMS, k) for k in range(n)]


# Ints the runtime hashes alike (an int's hash is its value modulo 2**61 - 1)
# but that differ: each new key is compared with every earlier one.
COLLIDING = [5 + k * (2**61 - 1) for k in range(1, 4001)]


def filed_one_by_one(ints):
    """A dict given `ints` by a SETITEM each (the pickler writes SETITEM only
    for a batch's last item)."""
    p = Pickle()
    p.add(b"}")
    p.memoize()
    for k in ints:
        raw = pickle.encode_long(k)
        p.add(b"\x8a" + bytes([len(raw)]) + raw, b"Ns")
    return p.data()


def in_order(kind, ints):
    """A set or frozenset (`kind`) of `ints` in that order, which the
    pickler writes in the order of the set's own table."""
    p = Pickle()
    if kind is set:
        p.add(b"\x8f")
        p.memoize()
    p.add(b"(", *map(work.int_op, ints), b"\x90" if kind is set else b"\x91")
    if kind is frozenset:
        p.memoize()
    return p.data()


class Call:
    """Stands for a call that the pickler writes by REDUCE."""


def pickled(value, reduced):
    """`value` as the runtime's pickler writes it with protocol 5, each
    object that `reduced(obj)` answers for written as that reduction (the
    pickler writes what reductions share once, and meets it again through
    its memo place)."""
    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            return reduced(obj)

    out = io.BytesIO()
    Pickler(out, protocol=5).dump(value)
    return out.getvalue()


def calls_sharing_arguments(cls, args, times):
    """`times` calls of `cls` with one tuple `args`."""
    return pickled([Call() for _ in range(times)],
                   lambda obj: (cls, args) if type(obj) is Call else NotImplemented)


def calls_of_their_own_arguments(cls, args, times):
    """`times` calls of `cls`, each with a tuple of its own of the items of
    `args` (which the pickler writes once, and meets again by its memo place)."""
    return pickled([Call() for _ in range(times)],
                   lambda obj: (cls, (*args,)) if type(obj) is Call else NotImplemented)


def states_sharing_one_dict(objects, beside_slots=False):
    """`objects` objects, each given one state dict by BUILD (or, beside
    slots, a tuple of it and a slot dict); its keys share SHARED_ITEMS."""
    cls, state = sy.SplitValueHistogram, dict.fromkeys(keys_sharing_items(10))
    if beside_slots:
        state = (state, {})
    return pickled([cls.__new__(cls) for _ in range(objects)],
                   lambda obj: (copyreg.__newobj__, (cls,), state) if type(obj) is cls
                   else NotImplemented)


def frozensets_of_colliding_ints(n):
    """`n` frozensets that the runtime hashes alike (a frozenset's hash is
    made of its items' hashes): each holds 0 to 8 and one colliding int.
    Comparing two walks their items."""
    return [frozenset(range(9)) | {k} for k in COLLIDING[:n]]


def memoized_in_the_next_frame(data):
    """`data` framed anew so that its first tuple of two dicts (TUPLE2 after
    EMPTY_DICT) ends a frame and the tuple's MEMOIZE begins the next."""
    data = unframed(data)
    ops = list(pickletools.genops(data))
    cut = next(ops[k + 1][2] for k in range(2, len(ops) - 1)
               if ops[k][0].name == "TUPLE2" and ops[k - 2][0].name == "EMPTY_DICT")
    head, tail = data[2:cut], data[cut:]
    return (data[:2] + b"\x95" + len(head).to_bytes(8, "little") + head
            + b"\x95" + len(tail).to_bytes(8, "little") + tail)


COSTLY = {
    # hashing
    "keys sharing one tuple, in a dict":
        (lambda: pickle.dumps(dict.fromkeys(keys_sharing_items(3000)), protocol=5), WORK),
    "keys sharing one tuple, each in a dict of its own":
        (lambda: pickle.dumps([{k: None} for k in keys_sharing_items(3000)], protocol=5), WORK),
    "states sharing one dict of keys sharing one tuple":
        (lambda: states_sharing_one_dict(1000), WORK),
    "states sharing one dict of keys sharing one tuple, beside slots":
        (lambda: states_sharing_one_dict(1000, beside_slots=True), WORK),
    "states sharing one dict of keys sharing one tuple, beside slots, memoized in the next frame":
        (lambda: memoized_in_the_next_frame(states_sharing_one_dict(1000, beside_slots=True)),
         WORK),
    # comparing
    "colliding ints in a dict":
        (lambda: pickle.dumps(dict.fromkeys(COLLIDING), protocol=5), SHARING),
    "colliding ints in a dict, one SETITEM each": (lambda: filed_one_by_one(COLLIDING), SHARING),
    "colliding ints in a set": (lambda: pickle.dumps(set(COLLIDING), protocol=5), SHARING),
    "colliding ints in a frozenset":
        (lambda: pickle.dumps(frozenset(COLLIDING), protocol=5), SHARING),
    "colliding frozensets in a dict":
        (lambda: pickle.dumps(dict.fromkeys(frozensets_of_colliding_ints(2000)), protocol=5),
         SHARING),
    "frozensets of one hash, each of 120 colliding numbers and one of its own":
        (lambda: work.frozensets_compared_by_subset(100_000, 120), WORK),
    # 4 keys (t, i, x) of one hash, t one of two equal but distinct tuples
    # t[k] = (t[k-1], t[k-1]), 19 levels: hashing the 4 asks for half the
    # file's budget, comparing them (each t item by item) for twice it
    "tuples of one hash, each holding one of two equal tuples 2**19 items deep":
        (lambda: work.pickled(work.DictOf((key, None) for key in work.costly_keys(
            4, depth=19, form="packed"))), WORK),
    # constructors: of one tuple of arguments, the grammar refuses them first
    "ranges dividing big ints":
        (lambda: calls_sharing_arguments(range, (0, 10**50000, 10**25000), 40), AGAIN),
    "ranges keeping big lengths": (lambda: calls_sharing_arguments(range, (2**6000,), 100_000),
                                   AGAIN),
    # a range's length: its stop divided by its step, far more work than
    # their digits' bytes (1.4 s of the runtime's for a 375 KB file)
    "a range dividing big ints, of its own arguments":
        (lambda: pickle.dumps(range(0, 1 << 2_000_000, (1 << 1_000_000) + 1), protocol=5), WORK),
    "byte arrays copying one byte string":
        (lambda: calls_sharing_arguments(bytearray, (bytes(256 << 10),), 300), AGAIN),
    "byte arrays copying one byte string, each of its own arguments":
        (lambda: calls_of_their_own_arguments(bytearray, (bytes(256 << 10),), 300), MEMORY),
}


@pytest.mark.parametrize("name", list(COSTLY))
def test_work_beyond_the_file_size_is_refused(name):
    make, refusal = COSTLY[name]
    data = make()
    assert len(data) < 700_000
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        load_pickle(data)


# One state given to many objects: the file holds it once, in the memo, but
# each BUILD copies every key of it into its object (by an insert into the
# object's dict, or by setting the attribute for a slot state), and each copy
# keeps memory there. A few thousand copies load as the runtime's unpickler
# loads them; millions (20,000 keys given to 3,000 objects in 213 KB take the
# runtime seconds and a gigabyte) are refused: in a file of some hundred KB,
# by the memory the copies keep, which runs out before the work of copying
# them; in a smaller one, by either.
STATES = {
    # keys, objects: None loads, else the refusal
    "one key to many objects": (1, 3000, None),
    "some keys to some objects": (20, 300, None),
    "many keys to a few objects": (2000, 10, None),
    "many keys to many objects": (2000, 2000, "more (work|memory) than the file's size allows"),
    "a few keys to very many objects": (200, 20_000, MEMORY),
    "20,000 keys to 3,000 objects": (20_000, 3000, MEMORY),
}


@pytest.mark.parametrize("form", work.STATE_FORMS)
@pytest.mark.parametrize("name", list(STATES))
def test_a_state_given_to_many_objects_is_charged_for_each_copy(name, form):
    keys, objects, refusal = STATES[name]
    data = work.objects_sharing_a_state(keys, objects, form)
    if refusal is None:
        loaded = load_pickle(data)
        # Each copy at least what an insert takes at its fastest, some 30 ns.
        assert _sylvane_store._last_work() >= keys * objects * 32
        assert len(loaded) == objects and len(vars(loaded[-1])) == keys
        assert pickle.dumps(loaded) == pickle.dumps(pickle.loads(data))
    else:
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            load_pickle(data)
    # A merge refuses the shared state itself, whatever its size.
    with pytest.raises(pickle.UnpicklingError, match="a changeable object stored more than once"):
        load_pickle(data, unshared=True)


def equal_to_an_interned_text(length, objects, form):
    """A list of ConfusionMatrix objects: the first given the state {T: None},
    T a text of `length` bytes, which copying it interns; then `objects` more
    given one memo-held state {U: None} (form "slots": the slot state
    (None, {U: None}), made anew for each), U a text equal to T but another
    object. The runtime interns a state's text keys as it copies them (and
    an attribute's name as it sets it): interning U compares it with T, byte
    by byte, once for each object."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    p.add(b"(")
    cls = p.cls("quorlith.messages", "ConfusionMatrix")
    state = None
    for k in range(objects + 1):
        if k:
            p.get(cls)
        p.add(b")\x81")
        p.memoize()
        slots = k and form == "slots"
        if slots:
            p.add(b"N")
        if k < 2:
            p.add(b"}")
            made = p.memoize()
            p.text("a" * length)
            p.add(b"Ns")
            state = made if k == 1 else None
        else:
            p.get(state)
        if slots:
            p.add(b"\x86")
            p.memoize()
        p.add(b"b")
    p.add(b"e")
    return p.data()


@pytest.mark.parametrize("form", work.STATE_FORMS)
def test_copying_a_text_key_is_charged_for_the_bytes_interning_compares(form):
    length, objects = 100_000, 1000
    data = equal_to_an_interned_text(length, objects, form)
    loaded = load_pickle(data)
    assert len(loaded) == objects + 1 and vars(loaded[-1]) == {"a" * length: None}
    # At least a unit for each 32 bytes compared: memcmp's pace at its fastest.
    assert _sylvane_store._last_work() >= objects * length // 32


def classes_named(n, how):
    """A list of `n` classes, each named again: by STACK_GLOBAL of the two
    texts (met again through their memo places after the first), or by an
    extension code (EXT1, two bytes). Each asks the store's own lookups,
    which are Python code, for the class."""
    names = []

    def named(p, k):
        if how == "an extension code":
            p.add(b"\x82\xf0")
            return
        if not names:
            names.extend([p.text("quorlith.messages"), p.text("ConfusionMatrix")])
        else:
            p.get(names[0])
            p.get(names[1])
        p.add(b"\x93")
        p.memoize()

    return work.listed(n, named)


@pytest.mark.parametrize("how, calls", [("name", 1), ("an extension code", 2)])
def test_each_lookup_of_a_class_is_charged(how, calls):
    n = 10_000
    data = classes_named(n, how)
    loaded = _sylvane_store.load_pickle(data, pickle.UnpicklingError, False, _store._allowed_class,
                                        lambda code: ("quorlith.messages", "ConfusionMatrix"))
    assert len(loaded) == n
    # A call of Python code takes a good part of a microsecond.
    assert _sylvane_store._last_work() >= n * calls * 256


def confusion_matrix(attributes):
    """A ConfusionMatrix given its five fields, and `attributes` more."""
    from quorlith.messages import ConfusionMatrix

    made = ConfusionMatrix(["no", "yes"], [[5, 1], [2, 4]], [6, 6], [7, 5], [0, 0])
    for k in range(attributes):
        setattr(made, "a%d" % k, k)
    return made


def feature_interaction():
    """A record whose every slot holds None: about 4 bytes of the file a key."""
    made = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    for name in sy.FeatureInteraction.__slots__:
        setattr(made, name, None)
    return made


# Real objects with big states, as save_obj writes them (pickled: a dict
# holds them), each object's state of its own: every copy's key is in the
# file, and nothing save_obj writes is refused for it. The records copy 2
# million keys, far beyond the memory floor.
BIG_STATES = {
    "objects of 20,000 attributes each": lambda: {"cms": [confusion_matrix(20_000)
                                                          for _ in range(20)]},
    "objects of five fields": lambda: {"cms": [confusion_matrix(0) for _ in range(30_000)]},
    "records of ten slots of None": lambda: {"records": [feature_interaction()
                                                         for _ in range(200_000)]},
}


@pytest.mark.parametrize("name", list(BIG_STATES))
def test_objects_of_big_states_that_save_obj_writes_load_back(tmp_path, name):
    value = BIG_STATES[name]()
    path = str(tmp_path / "stored")
    fenwix.save_obj(value, path)
    with open(path, "rb") as f:
        assert not f.read(8).startswith(_sylvane_store.MAGIC)
    assert_same(value, fenwix.load_obj(path))


# Keys that share one hash: up to 128 of one container load, the natural
# collisions among them (-1 and -2 hash alike: 7-tuples of them make 128 keys
# of one hash); more are refused (the 130th surely: a reader that cannot tell
# whether a cheap earlier key of that hash is there lets one more through),
# in a dict, a set and a frozenset alike.
NATURAL = list(itertools.product((-1, -2), repeat=7))
PLACES_OF_KEYS = {
    "dict": lambda keys: {key: None for key in keys},
    "set": set,
    "frozenset": frozenset,
}


@pytest.mark.parametrize("place", list(PLACES_OF_KEYS))
def test_at_most_128_keys_of_one_container_share_a_hash(place):
    make = PLACES_OF_KEYS[place]
    assert len({hash(key) for key in NATURAL}) == 1
    assert load_pickle(pickle.dumps(make(NATURAL), protocol=5)) == make(NATURAL)
    ints = COLLIDING[:128]
    assert load_pickle(pickle.dumps(make(ints), protocol=5)) == make(ints)
    with pytest.raises(pickle.UnpicklingError, match=SHARING):
        load_pickle(pickle.dumps(make(COLLIDING[:130]), protocol=5))
    # Sharing is counted in each container by itself.
    many = [make(COLLIDING[k:k + 100]) for k in range(0, 4000, 100)]
    assert load_pickle(pickle.dumps(many, protocol=5)) == many


# Keys of one hash spread among many others, so that the container's table
# grows many times between them and places them again: each is still met by
# the keys of its hash after it.
@pytest.mark.parametrize("place", list(PLACES_OF_KEYS))
@pytest.mark.parametrize("sharing, refused", [(128, False), (130, True)])
def test_keys_of_one_hash_are_counted_across_the_tables_growths(place, sharing, refused):
    make = PLACES_OF_KEYS[place]
    keys = list(range(10**6, 10**6 + 60_000))
    for k, key in enumerate(COLLIDING[:sharing]):
        keys.insert(k * 450, key)
    value = make(keys)
    # A set is pickled in the order of its own table: written in this order.
    data = pickle.dumps(value, protocol=5) if place == "dict" else in_order(make, keys)
    if refused:
        with pytest.raises(pickle.UnpicklingError, match=SHARING):
            load_pickle(data)
    else:
        assert load_pickle(data) == value


# A small int hashes to itself and no other small int hashes alike (but -1
# and -2): the other keys of its hash are bigger ints or of other kinds.
# Wherever it stands among them, first or last, after other small ints or
# not, it counts as one of them.
SMALL_AMONG_ITS_HASH = {
    "first": lambda others: [5, *others],
    "first, after other small ints": lambda others: [*range(100, 110), 5, *others],
    "among them, after other small ints":
        lambda others: [*range(100, 110), *others[:64], 5, *others[64:]],
    "last": lambda others: [*others, 5],
}


@pytest.mark.parametrize("order", list(SMALL_AMONG_ITS_HASH))
def test_a_small_int_counts_among_the_keys_of_its_hash(order):
    place = SMALL_AMONG_ITS_HASH[order]
    assert hash(5) == hash(COLLIDING[0])
    keys = place(COLLIDING[:127])  # 128 of one hash
    assert load_pickle(pickle.dumps(dict.fromkeys(keys), protocol=5)) == dict.fromkeys(keys)
    assert load_pickle(filed_one_by_one(keys)) == dict.fromkeys(keys, None)
    for kind in (set, frozenset):
        assert load_pickle(in_order(kind, keys)) == kind(keys)
    crowded = place(COLLIDING[:129])  # 130
    for data in [pickle.dumps(dict.fromkeys(crowded), protocol=5), filed_one_by_one(crowded),
                 in_order(set, crowded), in_order(frozenset, crowded)]:
        with pytest.raises(pickle.UnpicklingError, match=SHARING):
            load_pickle(data)


# One key of a small hash that is not a small int among many small ints (an
# int-valued float, a bool or a complex number in a column of ints; a bigger
# int of a small hash): the ints filed after it cost what they cost without
# it, whether it stands in for the int it equals or joins it.
ODD_KEYS = {
    "an int-valued float": (5.0, 5),
    "a bool": (True, 1),
    "a complex number": (complex(7, 0), 7),
    "a bigger int of a small hash": (5 + (2**61 - 1), None),
}
ODD_PLACES = {
    "dict": lambda keys: dict.fromkeys(keys),
    "set": set,
    "frozenset": frozenset,
}


@pytest.mark.parametrize("place", list(ODD_PLACES))
@pytest.mark.parametrize("odd", list(ODD_KEYS))
def test_one_odd_key_leaves_the_small_ints_as_cheap(place, odd):
    key, replaced = ODD_KEYS[odd]
    make, n = ODD_PLACES[place], 20_000
    ints = make(range(n))
    load_pickle(pickle.dumps(ints, protocol=5))
    pure = _sylvane_store._last_work()
    keys = [k for k in range(n) if k != replaced]
    keys.insert(n // 2 if place == "dict" else 0, key)
    value = make(keys)
    assert load_pickle(pickle.dumps(value, protocol=5)) == value
    assert _sylvane_store._last_work() < pure + 1000


def test_a_set_hashes_its_keys_twice_a_dict_once():
    """The loader hashes a set's key itself to charge its comparisons, and
    the set hashes it again: a set of keys whose hashing a dict of them pays
    once is refused at three quarters of the dict's most."""
    def dict_loads(n):
        try:
            load_pickle(pickle.dumps(dict.fromkeys(keys_sharing_items(n)), protocol=5))
        except pickle.UnpicklingError:
            return False
        return True

    low, high = 100, 200  # a dict of `low` keys loads, of `high` is refused
    assert dict_loads(low)
    while dict_loads(high):
        low, high = high, 2 * high
        assert high < 20_000, "hashing keys is not charged"
    while high - low > low // 16:
        mid = (low + high) // 2
        low, high = (mid, high) if dict_loads(mid) else (low, mid)
    keys = keys_sharing_items(3 * low // 4)
    for value in [set(keys), frozenset(keys)]:
        with pytest.raises(pickle.UnpicklingError, match=WORK):
            load_pickle(pickle.dumps(value, protocol=5))


# A tuple of n small ints met again through the memo where it is hashed:
# what the file charges for each item more (hashing it, and comparing it
# where two keys share a hash, whose charge is rounded up from square roots).
KEYS_MET_AGAIN = {
    "a set's item": (lambda t: [t, {t}], 8, 8),
    "a dict's key": (lambda t: [t, {t: None}], 4, 4),
    "a frozenset's item": (lambda t: [t, frozenset([t])], 8, 8),
    "two dict keys of one hash": (lambda t: [t, {(-1,) + t: None, (-2,) + t: None}], 8, 32),
}


@pytest.mark.parametrize("shape", list(KEYS_MET_AGAIN))
def test_a_keys_walks_are_charged_in_full_however_long(shape):
    """A memo place packs a value's walks and depth into one word, and keeps
    those too long for it apart: each item costs the same on both sides of
    the word's widths (walks of 2,048 items and more are kept apart)."""
    make, least, most = KEYS_MET_AGAIN[shape]
    lengths = [*range(2030, 2060), 4095, 4096, 4097, 70_000, 70_001]
    works = []
    for n in lengths:
        load_pickle(pickle.dumps(make(tuple(range(n))), protocol=5))
        works.append(_sylvane_store._last_work())
    for (n, work), (m, more) in zip(zip(lengths, works), zip(lengths[1:], works[1:])):
        assert least * (m - n) <= more - work <= most * (m - n), (n, m)
    assert works[-1] - works[0] >= (least + most) // 2 * (lengths[-1] - lengths[0]) * 0.9


def test_a_frozenset_key_met_again_is_hashed_once(tmp_path):
    """The runtime keeps a frozenset's hash: one of 10,000 texts, the key of
    20,000 dicts, costs what the dicts cost."""
    shared = frozenset("feature %d" % k for k in range(10_000))
    value = [{shared: k} for k in range(20_000)]
    path = tmp_path / "file"
    fenwix.save_obj(value, str(path))
    back = fenwix.load_obj(str(path))
    key = next(iter(back[0]))
    assert key == shared and [d[key] for d in back] == list(range(20_000))

def list_being_filled():
    """A pickle begun with an outer list and, inside it, a list L being
    filled, each with its mark open; and L's memo place."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    p.add(b"(", b"]")
    held = p.memoize()
    p.add(b"(")
    return p, held


def slice_after_its_cycle_grew(chain, via):
    """[L, S2]: L = [S1, C], S1 = slice(L) made while L was still empty, C a
    chain of `chain` slices; S2 a slice of S1 (through `via`), made once L
    holds C. Freeing S2 may go through S1, L and C, chain + 2 slices deep,
    though S1 recorded L's depth while L was still empty: what L has grown
    to since is counted again where S2 is made."""
    p, held = list_being_filled()
    slices = p.cls("builtins", "slice")
    p.get(held)
    p.add(b"\x85")
    p.memoize()
    p.add(b"R")
    first = p.memoize()
    slice_chain(p, chain, lambda p: p.add(b"N"), slices)
    p.add(b"e")
    sliced(p, slices, lambda p: VIA[via](p, first))
    p.add(b"e")
    return p.data()


def sliced(p, slices, push):
    """slice(X) as the pickler writes it, its class at memo place `slices`
    and `push(p)` adding the opcodes that push X; its memo place."""
    p.get(slices)
    push(p)
    p.add(b"\x85")
    p.memoize()
    p.add(b"R")
    return p.memoize()


def _via_container(opening, *fill):
    def via(p, first):
        p.add(opening)
        p.memoize()
        for piece in fill:
            piece(p, first)
    return via


def _object_holding(p, first):
    """A tree node given the state {"k": X}, X at memo place `first`."""
    p.cls("quorlith.sylvane", "XgbTreeNode")
    p.add(b")\x81")
    p.memoize()
    p.add(b"}")
    p.memoize()
    p.text("k")
    p.get(first)
    p.add(b"s", b"b")


VIA = {
    "itself": lambda p, first: p.get(first),
    "an object, BUILD": _object_holding,
    "a set, ADDITEMS": _via_container(b"\x8f", lambda p, first: (
        p.add(b"("), _object_holding(p, first), p.add(b"\x90"))),
    "a tuple": lambda p, first: (p.get(first), p.add(b"\x85"), p.memoize()),
    "a list, APPEND": _via_container(b"]", lambda p, first: (p.get(first), p.add(b"a"))),
    "a list, APPENDS": _via_container(b"]", lambda p, first: (p.add(b"("), p.get(first),
                                                              p.add(b"N", b"e"))),
    "a dict, SETITEM": _via_container(b"}", lambda p, first: (p.text("k"), p.get(first),
                                                              p.add(b"s"))),
    "a dict, SETITEMS": _via_container(b"}", lambda p, first: (p.add(b"("), p.text("k"),
                                                               p.get(first), p.text("j"),
                                                               p.add(b"N", b"u"))),
}


@pytest.mark.parametrize("via", list(VIA))
def test_a_slice_near_a_cycle_counts_what_the_cycle_grew_to_since(via):
    bound = nesting_bound(sys.getrecursionlimit())
    assert len(load_pickle(slice_after_its_cycle_grew(bound - 3, via))) == 2
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        load_pickle(slice_after_its_cycle_grew(bound - 1, via))


def grown_then_sliced(kind, chain):
    """A list [C, None, ..., S] or a dict {"k0": C, "k1": None, ...,
    "k1000": S} of 1,001 items, as the pickler writes it: C a chain of
    `chain` slices, in the first batch of 1,000 items; S = slice(None, X,
    None), X the container itself, alone in the second batch. X is taken
    through its memo place while still being filled, once it holds C."""
    p = Pickle()
    p.add(b"]" if kind == "list" else b"}")
    held = p.memoize()
    p.add(b"(")
    if kind == "dict":
        p.text("k0")
    slices = slice_chain(p, chain, lambda p: p.add(b"N"))
    for k in range(1, 1000):
        if kind == "dict":
            p.text("k%d" % k)
        p.add(b"N")
    p.add(b"e(" if kind == "list" else b"u(")
    if kind == "dict":
        p.text("k1000")
    slice_chain(p, 1, lambda p: p.get(held), slices)
    p.add(b"e" if kind == "list" else b"u")
    return p.data()


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_container_captured_once_grown_counts_its_depth_then(kind):
    """S reaches X, `chain` deep already, and is near the cycle X closes:
    it counts, on top of its own depth, the depth X has grown to (all of
    it, from before it was captured), so 2 * chain + 1."""
    made = [slice(None, slice(None, None, None), None)] + [None] * 999
    if kind == "dict":
        made = {"k%d" % k: item for k, item in enumerate(made)}
        made["k1000"] = slice(None, made, None)
    else:
        made.append(slice(None, made, None))
    assert grown_then_sliced(kind, 2) == pickle.dumps(made, protocol=5)
    bound = nesting_bound(sys.getrecursionlimit())
    chain = (bound - 1) // 2
    assert len(load_pickle(grown_then_sliced(kind, chain))) == 1001
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        load_pickle(grown_then_sliced(kind, chain + 1))


def deep_dict_placed_then_sliced(chain, placing):
    """[O, slice(D)]: D a dict holding a chain of `chain` slices, placed by
    `placing` (as an object's state, BUILD) before the slice refers to it;
    or, "BUILD, the object", [O, slice(O)]. Once placed, D is complete, and so is O once given its
    state: the slice is chain + 1 deep, not near any cycle."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    p.add(b"(")
    p.cls("quorlith.sylvane", "XgbTreeNode")
    p.add(b")\x81")
    made = p.memoize()
    p.add(b"}")
    held = p.memoize()
    p.add(b"(")
    p.text("Chain")
    slices = slice_chain(p, chain, lambda p: p.add(b"N"))
    p.add(b"ub")
    sliced(p, slices, lambda p: p.get(made if placing == "BUILD, the object" else held))
    p.add(b"e")
    return p.data()


@pytest.mark.parametrize("placing", ["BUILD", "BUILD, the object"])
def test_a_dict_placed_in_an_object_is_complete(placing):
    """Counted as still being filled, the dict would be counted twice over
    (what it holds, and what it has grown to since it was captured)."""
    chain = nesting_bound(sys.getrecursionlimit()) * 3 // 5
    node, sliced = load_pickle(deep_dict_placed_then_sliced(chain, placing))
    assert type(node) is sy.XgbTreeNode and type(sliced) is slice




def object_placed_then_sliced(placing):
    """[L, C, slice(O)]: L = [(L,), a chain as deep as the bound], so that
    a container captured while being filled has grown as deep as a file
    may nest; C a set or frozenset holding O, a tree node never given a
    state. Placed in C, O is complete: the slice of it is 1 deep, not near
    any cycle (counted as still being filled, it would count L's depth)."""
    p, held = list_being_filled()
    p.get(held)
    p.add(b"\x85")
    p.memoize()
    slices = slice_chain(p, nesting_bound(sys.getrecursionlimit()), lambda p: p.add(b"N"))
    p.add(b"e")
    if placing == "ADDITEMS":
        p.add(b"\x8f")
        p.memoize()
    p.add(b"(")
    p.cls("quorlith.sylvane", "XgbTreeNode")
    p.add(b")\x81")
    placed = p.memoize()
    p.add(b"\x90" if placing == "ADDITEMS" else b"\x91")
    if placing == "FROZENSET":
        p.memoize()
    sliced(p, slices, lambda p: p.get(placed))
    p.add(b"e")
    return p.data()


@pytest.mark.parametrize("placing", ["ADDITEMS", "FROZENSET"])
def test_an_object_placed_in_a_set_is_complete(placing):
    held, placed_in, sliced_one = load_pickle(object_placed_then_sliced(placing))
    (node,) = placed_in
    assert type(node) is sy.XgbTreeNode and sliced_one.stop is node


# The exact nesting bound: a value as deep as the bound loads, one a level
# deeper is refused, wherever the runtime would recurse through it unguarded.

def tuple_chain(p, levels):
    """((...(None,)...),), `levels` tuples deep, as the pickler writes it."""
    p.add(b"N")
    for _ in range(levels):
        p.add(b"\x85")
        p.memoize()


def hashed_chain(placing, levels):
    """A chain of `levels` tuples filed as a dict's key (alone, SETITEM, or
    beside another, SETITEMS), a set's item or a frozenset's item; or a chain
    of `levels` slices."""
    p = Pickle()
    if placing == "a dict's key":
        p.add(b"}")
        p.memoize()
        tuple_chain(p, levels)
        p.add(b"N", b"s")
    elif placing == "a dict's key among two":
        p.add(b"}")
        p.memoize()
        p.add(b"(", b"K\x01", b"N")
        tuple_chain(p, levels)
        p.add(b"N", b"u")
    elif placing == "a set's item":
        p.add(b"\x8f")
        p.memoize()
        p.add(b"(")
        tuple_chain(p, levels)
        p.add(b"\x90")
    elif placing == "a frozenset's item":
        p.add(b"(")
        tuple_chain(p, levels)
        p.add(b"\x91")
        p.memoize()
    else:
        slice_chain(p, levels, lambda p: p.add(b"N"))
    return p.data()


@pytest.mark.parametrize("placing", ["a dict's key", "a dict's key among two", "a set's item",
                                     "a frozenset's item", "slices"])
def test_a_value_exactly_as_deep_as_the_bound_loads_and_one_level_more_is_refused(placing):
    bound = nesting_bound(sys.getrecursionlimit())
    assert load_pickle(hashed_chain(placing, bound)) is not None
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        load_pickle(hashed_chain(placing, bound + 1))
