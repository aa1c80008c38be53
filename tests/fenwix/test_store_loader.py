"""The store's own loader of the pickled form: what it reads through its
window on a file gives what the runtime's unpickler gives, however the
pickle is framed; it calls the built-ins only as the pickler writes them; and
it bounds nesting only where the runtime recurses without a guard, counted
through every memo reference."""

import pickle
import pickletools
import sys

import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy

from .store_files import Pickle, assert_same, load_pickle
from .test_fenwix_faults import run_alone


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
    if len(args) <= 3:
        p.add(*args, bytes([0x84 + len(args)]))
    else:
        p.add(b"(", *args, b"t")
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


@pytest.mark.parametrize("args, refusal", [
    ([b"J\x00\xca\x9a\x3b"], "byte array of other than a byte string"),  # bytearray(10**9)
    ([b"\x8c\x01x\x94"], "byte array of other than a byte string"),  # of a text
    ([b"C\x01x\x94", b"C\x01y\x94"], "byte array of other than a byte string"),
    ([b"N", b"N", b"N", b"N"], "range of other than"),
], ids=["an int", "a text", "two byte strings", "range of four Nones"])
def test_a_built_in_called_otherwise_than_the_pickler_calls_it_is_refused(args, refusal):
    name = "range" if "range" in refusal else "bytearray"
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        load_pickle(called(name, args))


REBOUND = """
import builtins, pickle, sys
import quorlith.fenwix as fenwix
builtins.range = lambda *args: args
path = sys.argv[1]
try:
    fenwix.load_obj(path)
    print("read")
except pickle.UnpicklingError as exc:
    print("refused:", exc)
"""


def test_a_built_in_name_bound_to_another_object_is_refused(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps([range(3)], protocol=5))
    out = run_alone(REBOUND, path)
    assert out.startswith("refused:") and "bound to another object" in out


# ---------------------------------------------------------------------------
# Nesting: bounded where the runtime recurses without a guard (hashing
# tuples, freeing slices), counted through memo references however shallow
# the pickler writes it; lists, dicts and objects nest through references as
# deep as they like, since the runtime compares and frees them with a guard.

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


@pytest.mark.parametrize("make, refused", [
    (lambda last: (last,), True),
    (lambda last: slice(None, last), True),
    (lambda last: [last], False),
    (lambda last: {"next": last}, False),
    (node, False),
], ids=["tuples", "slices", "lists", "dicts", "objects"])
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


def test_a_chain_of_tuples_within_the_bound_hashes(tmp_path):
    value = chained(lambda last: (last,), 1500)
    path = tmp_path / "file"
    path.write_bytes(pickle.dumps(value, protocol=5))
    loaded = fenwix.load_obj(str(path))
    assert hash(loaded[-1]) == hash(value[-1])


def slices_near_cycles(levels, chain):
    """[S1, ..., Sn]: each S[k] a slice of a tuple that holds a list L[k] and
    that L[k] holds (a cycle), L[k] also holding a chain of `chain` slices
    over S[k-1]. The pickler writes it shallow, each S[k-1] met again through
    its memo place; each tuple records the depth of its list before the
    chain is in it, so that counting only what is recorded, each level would
    seem `chain` deep, while freeing the whole may go through every level."""
    out, last = [], None
    for _ in range(levels):
        held = []
        looped = (held,)
        for _ in range(chain):
            last = slice(None, last)
        held.extend([looped, last])
        last = slice(None, looped)
        out.append(last)
    return out


def pickled_deep(value):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(50_000)
    try:
        return pickle.dumps(value, protocol=5)
    finally:
        sys.setrecursionlimit(limit)


def test_slices_near_cycles_load_until_the_cycles_chain_them_beyond_the_bound(tmp_path):
    path = tmp_path / "file"
    # A slice on a cycle, one beside a container that refers to itself, and
    # one of a list that is still on the stack when the slice is made.
    looped = []
    looped.append(slice(None, looped))
    beside = {"self": None}
    beside["self"] = beside
    sibling = [1]
    for value in [looped, [slice(1, beside)], [sibling, slice(None, sibling)],
                  slices_near_cycles(200, 5)]:
        path.write_bytes(pickle.dumps(value, protocol=5))
        loaded = fenwix.load_obj(str(path))
        assert len(loaded) == len(value)
    # 200 levels of 500 slices each: 100,000 slices on one path.
    path.write_bytes(pickled_deep(slices_near_cycles(200, 500)))
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        fenwix.load_obj(str(path))


@pytest.mark.parametrize("run, refusal", [
    (b"(", "more marks"),
    (b")", "more entries than the file has bytes left"),
    (b"N", "more entries than the file has bytes left"),
], ids=["marks", "empty tuples", "Nones"])
def test_what_the_stack_holds_never_outgrows_the_bytes_left_to_take_it(run, refusal):
    # Each open mark owes the opcode that takes it off; outside any mark, an
    # opcode takes at most three entries into one.
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        load_pickle(b"\x80\x04" + run * 1_000_000)
