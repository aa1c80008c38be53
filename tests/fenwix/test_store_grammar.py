"""The pickled form is read only as the runtime's pickler writes it with
protocol 5, and the work a stored file asks of the runtime grows with the
file's size. A file that changes a container in a way the pickler never
does, grows a value through a second reference to it, makes the runtime hash
or free far more than it holds, or has a class served by the extension
registry is refused with pickle.UnpicklingError by load_obj and by every way
a collection merges a job's result file. Each such file is read in a process
of its own (test_store_claims.READ_EVERY_WAY: `-X dev`, an address-space
limit, a minute at most), so a crash, a gigabyte's request or a read that
does not end fails its case. What the pickler writes, sharing included,
still loads."""

import copyreg
import io
import itertools
import os
import pickle
import pickletools
import struct
import sys

import pytest

import quorlith.fenwix as fenwix
from quorlith import _sylvane_store
import quorlith.sylvane as sy

from tests.fuzz_store import count_bytes

from .store_files import (DICT, FLOAT, INT, LIST, NONE, OBJECT, TUPLE, Pickle, assert_same,
                          load_pickle, packed_doubling, packed_text, slice_chain)
from .test_fenwix_faults import ROOT
from .test_store_claims import REFUSED_EVERY_WAY, holding, read_every_way, record

MAGIC = _sylvane_store.MAGIC


def slice_class(p):
    return p.cls("builtins", "slice")


# ---------------------------------------------------------------------------
# The grammar's other rules, read by the loader from memory (nothing here
# makes much, so these run here): the opcodes and memo places the pickler
# writes, POP and POP_MARK only where it writes a recursive tuple or
# frozenset, POP alone where it writes a recursive slice, and one value with
# nothing after it.

P5 = b"\x80\x05"
# [(L,)] with L = [(L,)]: the list, the tuple made inside it, the tuple met
# again in place of the items read (as pickle.dumps writes a recursive tuple).
RECURSIVE_TUPLE = b"]\x94h\x00\x85\x94a0h\x01."
NODE_CLASS = b"\x8c\x10quorlith.sylvane\x94\x8c\x0bXgbTreeNode\x94\x93\x94"
def recursive_slice():
    """[S] with S = slice(1, L, None), L = [S]: S met again inside its own
    arguments, so the outer call is taken off (REDUCE, POP) and the inner S
    (memo place 6) referred to."""
    held = []
    made = slice(1, held)
    held.append(made)
    data = pickle.dumps([made], protocol=5)
    assert b"R0h\x06a." in data
    return data[2:]


RECURSIVE_SLICE = P5 + recursive_slice()[9:]  # without its frame


def recursive_tuple_of_a_recursive_slice():
    """(S,) with S = slice(N) and N.Feature = (S,): the slice's call taken
    off for the inner slice, then the tuple's item for the inner tuple."""
    node = sy.XgbTreeNode()
    held = (slice(node),)
    node.Feature = held
    data = pickle.dumps(held, protocol=5)
    assert data.count(b"0h") == 2
    return data


def recursive_frozenset():
    holder = sy.SplitValueHistogram()
    fs = frozenset([holder])
    holder.values = fs
    return pickle.dumps(fs, protocol=5)


GRAMMAR = {
    # the pickler's own, for contrast
    "a recursive tuple": (P5 + RECURSIVE_TUPLE, None),
    "a recursive frozenset": (recursive_frozenset(), None),
    "another protocol": (b"\x80\x03N.", "protocol"),
    "a text without its memo place": (P5 + b"\x8c\x01aN\x86\x94.", "memo place"),
    "a memo place for None": (P5 + b"N\x94.", "memo place"),
    "a memo place given by BINPUT": (P5 + b"\x8c\x01aq\x00.", "memo place"),
    "BINPUT": (P5 + b"Nq\x00.", "opcode"),
    "a class named by GLOBAL": (P5 + b"cbuiltins\nrange\n.", "opcode"),
    "DUP": (P5 + b"]\x942\x86\x94.", "opcode"),
    "two values at the end": (P5 + b"NN.", "one value"),
    "data after the end": (P5 + b"N.N", "after the end"),
    "POP of a value no tuple replaces": (P5 + b"]\x94N0h\x00a.", "taken off"),
    "POP replaced by another tuple": (P5 + b"N\x85\x94]\x940h\x00.", "taken off"),
    "POP replaced by a list": (P5 + b"]\x94N0h\x00.", "taken off"),
    "two POPs for a tuple of one": (P5 + RECURSIVE_TUPLE.replace(b"0h\x01", b"N00h\x01"),
                                   "taken off"),
    "POP_MARK of items the frozenset does not hold":
        (P5 + b"\x8c\x10quorlith.sylvane\x94\x8c\x13SplitValueHistogram\x94\x93\x94)\x81\x94"
         b"(h\x03\x91\x94(N1h\x04.", "taken off"),
    "a recursive slice": (RECURSIVE_SLICE, None),
    "a recursive tuple of a recursive slice": (recursive_tuple_of_a_recursive_slice(), None),
    "POP after a call replaced by another kind":
        (RECURSIVE_SLICE.replace(b"R0h\x06", b"R0h\x04"), "taken off"),
    "two POPs after a call": (RECURSIVE_SLICE.replace(b"R0h\x06", b"R00h\x06"), "POP"),
    "POP after a call of no arguments":
        (P5 + NODE_CLASS + b")\x81\x94h\x02)\x810h\x03.", "memo place"),
    "POP after a range": (P5 + b"\x8c\x08builtins\x94\x8c\x05range\x94\x93\x94K\x01\x85\x94"
                          b"R\x94h\x02h\x03R0h\x04.", "memo place"),
    "a call of a list": (P5 + b"]\x94)R\x94.", "call"),
    "range of a text": (P5 + b"\x8c\x08builtins\x94\x8c\x05range\x94\x93\x94"
                        b"\x8c\x01a\x94\x85\x94R\x94.", "range"),
}


@pytest.mark.parametrize("name", list(GRAMMAR))
def test_only_what_the_pickler_writes_passes_the_check(name):
    data, refusal = GRAMMAR[name]
    if refusal is None:
        assert pickle.dumps(load_pickle(data)) == pickle.dumps(pickle.loads(data))
    else:
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            load_pickle(data)


# ---------------------------------------------------------------------------
# Operations that expand a value, and pairings of a change and a container
# that the pickler never writes. It applies SETITEM(S) to a dict, APPEND(S) to
# a list, ADDITEMS to a set, and BUILD to an object its class has just made.


def range_into_a_list(n=3 * 10**7):
    """[][:] = range(n): an empty list; slice(None, None, None) and
    range(0, n, 1), each by STACK_GLOBAL and REDUCE; SETITEM on the list."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    slice_class(p)
    p.add(b"NNN\x87")
    p.memoize()
    p.add(b"R")
    p.memoize()
    p.cls("builtins", "range")
    p.add(b"K\x00", b"J" + n.to_bytes(4, "little"), b"K\x01\x87")
    p.memoize()
    p.add(b"R")
    p.memoize()
    p.add(b"s")
    return p.data()


def doubled_through_the_memo(times=26):
    """L = [None], then L[0:0] = L `times` times: the slice made once, the
    list given as its own value through its memo place each time."""
    p = Pickle()
    p.add(b"]")
    the_list = p.memoize()
    p.add(b"Na")
    slice_class(p)
    p.add(b"K\x00K\x00N\x87")
    p.memoize()
    p.add(b"R")
    key = p.memoize()
    p.get(the_list)
    p.add(b"s")
    for _ in range(times - 1):
        p.get(key)
        p.get(the_list)
        p.add(b"s")
    return p.data()


def container_then(make, *ops):
    """A container made by the opcode `make` and memoized, then `ops`."""
    p = Pickle()
    p.add(make)
    p.memoize()
    p.add(*ops)
    return p.data()


def filled_after_placed(holder):
    """An empty list, a `holder` (b"\\x85": a tuple, b"]": a list) that takes
    it through its memo place, then the list filled: the holder's nesting was
    counted while the list was empty. The holder is the value."""
    p = Pickle()
    p.add(b"]")
    the_list = p.memoize()
    if holder == b"]":
        p.add(b"]")
        p.memoize()
        p.get(the_list)
        p.add(b"a")
    else:
        p.get(the_list)
        p.add(holder)
        p.memoize()
    taken = p.places - 1
    p.add(b"0", b"]]]Naaaa", b"0")  # off the stack; the list gets [[[None]]]; off too
    p.get(taken)
    return p.data()


def built_twice():
    """A SplitValueHistogram made by NEWOBJ and given {"values": {}} by BUILD,
    then given {"values": [[[None]]]} by a second BUILD."""
    p = Pickle()
    p.cls("quorlith.sylvane", "SplitValueHistogram")
    p.add(b")\x81")
    p.memoize()
    for value in [b"}", b"]]]Naaa"]:
        p.add(b"}")
        p.memoize()
        p.text("values")
        p.add(value)
        p.memoize()
        p.add(b"sb")
    return p.data()


EXPANDING = {
    # 3 * 10**7 items from a few dozen bytes: about 1.4 GB, or MemoryError.
    "a range put in a list by SETITEM with a slice": range_into_a_list,
    # 2**26 items.
    "a list doubled through its memo place 26 times": doubled_through_the_memo,
    # [None][0] = 1, and the same by SETITEMS.
    "SETITEM on a list": lambda: container_then(b"]", b"Na", b"K\x00K\x01s"),
    "SETITEMS on a list": lambda: container_then(b"]", b"Na", b"(K\x00K\x01u"),
    # With items, these fail inside the unpickler (no such method), after it
    # has read and made what came before; the pairing alone is the refusal.
    "APPEND on a dict": lambda: container_then(b"}", b"Na"),
    "APPENDS on a dict": lambda: container_then(b"}", b"(Ne"),
    "APPENDS of no items on a dict": lambda: container_then(b"}", b"(e"),
    "APPEND on a set": lambda: container_then(b"\x8f", b"Na"),
    "APPENDS of no items on a set": lambda: container_then(b"\x8f", b"(e"),
    "ADDITEMS on a list": lambda: container_then(b"]", b"(N\x90"),
    "ADDITEMS of no items on a list": lambda: container_then(b"]", b"(\x90"),
    "a list filled after a tuple took it": lambda: filled_after_placed(b"\x85"),
    "a list filled after another list took it": lambda: filled_after_placed(b"]"),
    "BUILD on an object given its state already": built_twice,
    "BUILD on a list": lambda: container_then(b"]", b"}", b"b"),
}


@pytest.mark.parametrize("name", list(EXPANDING))
def test_a_change_the_pickler_never_writes_is_refused_every_way(tmp_path, name):
    data = EXPANDING[name]()
    assert len(data) < 200
    assert read_every_way(tmp_path, data) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# Work that grows faster than the file: shared tuples that the runtime hashes.
# A tuple keeps no hash, so hashing t[n] below, where t[k] = (t[k-1], t[k-1]),
# takes 2**n steps; a file of a few hundred bytes asks for hours.


def doubling_key(levels):
    """{t[levels]: None}, each t[k] written once and met again through its
    memo place, as the pickler writes a tuple it meets twice."""
    p = Pickle()
    p.add(b"}")
    p.memoize()
    p.add(b"NN\x86")
    place = p.memoize()
    for _ in range(levels - 1):
        p.get(place)
        p.add(b"\x86")
        place = p.memoize()
    p.add(b"Ns")
    return p.data()


def packed_doubling_key(levels):
    """The same mapping in the packed form."""
    return MAGIC + DICT + b"\x01" + packed_doubling(levels, 0) + NONE


def packed_result(*names):
    """A job's result file in the packed form, as the packed writer lays it
    out: a list of collections, each filing one record (Gain 1.0, Cover 0.0)
    under a name given as its packed bytes."""
    classes = _sylvane_store.CLASS_NAMES
    out = MAGIC + LIST + count_bytes(len(names))
    for name in names:
        # An object: its class, no attributes, two slots (in slot order).
        out += (OBJECT + bytes([classes.index("FeatureInteractions")]) + b"\x00\x02"
                + packed_text("Count") + INT + struct.pack("<q", 0)
                + packed_text("interactions") + DICT + b"\x01" + name
                + OBJECT + bytes([classes.index("FeatureInteraction")]) + b"\x00\x02"
                + packed_text("Gain") + FLOAT + struct.pack("<d", 1.0)
                + packed_text("Cover") + FLOAT + struct.pack("<d", 0.0))
    return out


def one_tuple_rehashed(items=60_000):
    """One tuple of `items` items, used as the key of `items` SETITEMs on one
    dict: each hashes the whole tuple again (about 300 KB)."""
    p = Pickle()
    p.add(b"}")
    p.memoize()
    p.add(b"(" + b"N" * items + b"t")
    key = p.memoize()
    p.add(b"Ns")
    for _ in range(items - 1):
        p.get(key)
        p.add(b"Ns")
    return p.data()


GROWING = {
    "a key of tuples doubling 27 times": lambda: doubling_key(27),
    "a key of tuples doubling 34 times": lambda: doubling_key(34),
    "packed: a key of tuples doubling 34 times": lambda: packed_doubling_key(34),
    # Merged in one step, the name is filed in the collection's result.
    "packed: a result's name of tuples doubling 34 times":
        lambda: packed_result(packed_doubling(34, 0)),
    "one tuple of 60,000 items hashed by 60,000 SETITEMs": one_tuple_rehashed,
}


@pytest.mark.parametrize("name", list(GROWING))
def test_hashing_that_grows_faster_than_the_file_is_refused_every_way(tmp_path, name):
    assert read_every_way(tmp_path, GROWING[name]()) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# Nesting hidden behind a memo reference. A list taken through its memo place
# while still empty is filled later through its first stack entry; what was
# built over the earlier reference looks shallow. Slices are freed
# recursively, with no trashcan: letting such a value go runs off the stack.

# Each chain, with the lists around it (66 levels in the nested layout), stays
# within the bound: a check that counts only what it sees lets it through.
CHAIN_MARGIN = 100


def nesting_bound(recursion_limit):
    """How deep the pickled form may nest, as the README states it: the
    recursion limit on 3.11, 1,500 on 3.12, 10,000 on 3.13; never less than
    2,000 nor more than 10,000."""
    runtime = {(3, 12): 1500, (3, 13): 10_000}.get(sys.version_info[:2], recursion_limit)
    return min(max(runtime, 2000), 10_000)


def chains_over_empty_lists(chain, lists=65):
    """A list holding A[0]; A[k] holds a chain of `chain` slices over A[k+1],
    built while A[k+1] was still empty; A[lists] stays empty. Each list is
    filled from its own stack entry, the first on top."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    places = []
    for _ in range(lists + 1):
        p.add(b"]")
        places.append(p.memoize())
    places.reverse()  # places[k]: A[k]'s; A[0] is on top
    slices = None
    for k in range(lists):
        slices = slice_chain(p, chain, lambda p, k=k: p.get(places[k + 1]), slices)
        p.add(b"a0")  # into A[k], then A[k] off the stack
    p.add(b"0")
    p.get(places[0])
    p.add(b"a")
    return p.data()


def chains_over_containing_lists(chain, lists=65):
    """L[0] holds L[1], which holds L[2] ...; each L[k] from L[1] on also
    holds a chain of `chain` slices over L[k-1], the list that contains it,
    taken through its memo place: the layout the pickler gives that value."""
    p = Pickle()
    places = []
    for k in range(lists):
        p.add(b"]")
        places.append(p.memoize())
        if 0 < k < lists - 1:
            p.add(b"(")
    slices = None
    for k in reversed(range(1, lists)):
        slices = slice_chain(p, chain, lambda p, k=k: p.get(places[k - 1]), slices)
        p.add(b"a" if k == lists - 1 else b"e")
    p.add(b"a")
    return p.data()


def state_dict_changed_later(chain):
    """A list holding a chain of `chain` slices over an empty dict D; an
    object whose __dict__ is set to D (BUILD with D, taken from the memo, as
    its "__dict__" slot state); then a second BUILD on that object puts
    another such chain into D. The list is the value."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    p.add(b"}")
    shared = p.memoize()
    p.add(b"0")
    slices = slice_chain(p, chain, lambda p: p.get(shared))
    p.add(b"a")
    p.cls("quorlith.sylvane", "SplitValueHistogram")
    p.add(b")\x81")
    p.memoize()
    p.add(b"N}")
    p.memoize()
    p.text("__dict__")
    p.get(shared)
    p.add(b"s\x86")
    p.memoize()
    p.add(b"b}")
    p.memoize()
    p.text("deeper")
    slice_chain(p, chain, lambda p: p.add(b"N"), slices)
    p.add(b"sb0")
    return p.data()


HIDDEN = {
    "slice chains over lists still empty": (chains_over_empty_lists, None),
    # The runtime crashes on 3.11 too once the recursion limit lets the chains
    # be this long.
    "slice chains over lists still empty, recursion limit 6,000":
        (chains_over_empty_lists, 6000),
    "slice chains over the lists that contain them": (chains_over_containing_lists, None),
    "an object's __dict__ taken from the memo and changed by a second BUILD":
        (state_dict_changed_later, None),
}


@pytest.mark.parametrize("name", list(HIDDEN))
def test_nesting_hidden_behind_a_memo_reference_is_refused_every_way(tmp_path, name):
    build, limit = HIDDEN[name]
    chain = nesting_bound(limit or sys.getrecursionlimit()) - CHAIN_MARGIN
    setup = "sys.setrecursionlimit(%d)" % limit if limit else ""
    assert read_every_way(tmp_path, build(chain), setup=setup) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# The extension registry. Once a code has been registered and used, the
# runtime's unpickler serves that code's class from its cache without asking
# the store's find_class.

EXTENSION_CODE = 240
BYTEARRAY_REGISTERED = """
import copyreg
copyreg.add_extension("builtins", "bytearray", %d)
pickle.loads(b"\\x80\\x05\\x82%s.")
""" % (EXTENSION_CODE, "\\x%02x" % EXTENSION_CODE)


def extension_call(framed, size=1 << 29):
    """EXT1 of the registered code called on (size,) by REDUCE: 512 MB."""
    ops = [b"\x82" + bytes([EXTENSION_CODE]), b"J" + size.to_bytes(4, "little"), b"\x85R"]
    if not framed:
        return b"\x80\x05" + b"".join(ops) + b"."
    p = Pickle()
    p.add(ops[0])
    p.memoize()
    p.add(ops[1], ops[2])
    p.memoize()
    return p.data()


@pytest.mark.parametrize("framed", [False, True], ids=["12 bytes", "framed"])
def test_a_class_the_extension_registry_serves_is_refused_every_way(tmp_path, framed):
    data = extension_call(framed)
    assert len(data) == 12 or framed
    assert read_every_way(tmp_path, data, setup=BYTEARRAY_REGISTERED) == REFUSED_EVERY_WAY


def test_a_package_class_registered_as_an_extension_loads_back(tmp_path):
    """The pickler then writes the class as EXT1; the class rule still
    finds it the package's own."""
    fi = record(2.5)
    value = {"record": fi, "class": sy.FeatureInteraction}
    copyreg.add_extension("quorlith.sylvane", "FeatureInteraction", EXTENSION_CODE)
    try:
        path = str(tmp_path / "file")
        fenwix.save_obj(value, path)
        with open(path, "rb") as f:
            assert "EXT1" in {op.name for op, _, _ in pickletools.genops(f.read())}
        assert_same(value, fenwix.load_obj(path))
    finally:
        copyreg.remove_extension("quorlith.sylvane", "FeatureInteraction", EXTENSION_CODE)


# ---------------------------------------------------------------------------
# The error type on every path: whatever the runtime raises on a file past
# the checks is UnpicklingError, whichever way a collection merges it.

# Names nested deeper than the runtime compares, within the check's bound.
DEEPER_THAN_COMPARED = {(3, 11): 1100, (3, 12): 1600}.get(sys.version_info[:2])


def deep_name(depth):
    name = "a"
    for _ in range(depth):
        name = (name,)
    return name


def pickled_deep_result(depth):
    """[a collection filing one record under a name `depth` deep], as the
    runtime's pickler writes it (its Python form, where a raised recursion
    limit lets it go that deep)."""
    out = io.BytesIO()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 4 * depth + 1000))
    try:
        pickle._Pickler(out, protocol=5).dump([holding({deep_name(depth): record(1.0)})])
    finally:
        sys.setrecursionlimit(limit)
    return out.getvalue()


def packed_deep_name(depth):
    return (TUPLE + b"\x01") * depth + packed_text("a")


@pytest.mark.skipif(DEEPER_THAN_COMPARED is None,
                    reason="no nesting lies between what the runtime compares and the bound")
@pytest.mark.parametrize("form", ["pickled", "packed, two parts"])
def test_names_nested_deeper_than_the_runtime_compares_fail_every_merge_as_damage(
        tmp_path, form):
    """Every job's result files the same deep name: merging the second
    compares the two."""
    depth = DEEPER_THAN_COMPARED
    if form == "pickled":
        data = pickled_deep_result(depth)
    else:
        data = packed_result(packed_deep_name(depth), packed_deep_name(depth))
    seen = read_every_way(tmp_path, data, every=True)
    assert seen["load_obj"] in ("read", "refused"), seen
    assert {way: seen[way] for way in REFUSED_EVERY_WAY if way != "load_obj"} == {
        "merge": "refused", "merge, result class rebound": "refused"}


RECORD_GETSTATE = """
def getstate(record):
    return None, {name: getattr(record, name) for name in type(record).__slots__
                  if hasattr(record, name)}
sy.FeatureInteraction.__getstate__ = getstate
"""


def test_a_renamed_slot_is_damage_once_the_caller_has_a_getstate(tmp_path):
    """The record class is then rebuilt the caller's way, by the store's
    rebuild, which sets the slot the file names."""
    data = packed_result(TUPLE + b"\x01" + packed_text("a"))
    assert data.count(packed_text("Gain")) == 1
    data = data.replace(packed_text("Gain"), packed_text("Bogu"))
    assert read_every_way(tmp_path, data, setup=RECORD_GETSTATE) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# What the pickler writes keeps loading: sharing that is not work.


def test_keys_sharing_texts_and_sub_tuples_load_shared(tmp_path):
    texts = ["feature %d" % k for k in range(40)]
    pairs = [(a, b) for a in texts[:20] for b in texts[20:]]
    value = {(pair, text): k for k, (pair, text) in enumerate(itertools.product(pairs, texts))}
    path = str(tmp_path / "file")
    fenwix.save_obj(value, path)
    back = fenwix.load_obj(path)
    assert_same(value, back)
    assert len({id(pair) for pair, _ in back}) == len(pairs)


def test_one_tuple_referred_to_a_million_times_loads(tmp_path):
    shared = tuple(range(1000))
    value = [shared] * 10**6
    path = str(tmp_path / "file")
    fenwix.save_obj(value, path)
    back = fenwix.load_obj(path)
    assert len(back) == 10**6 and back[0] == shared
    assert all(item is back[0] for item in back)


def test_a_cycle_through_a_tuple_and_a_dict_loads(tmp_path):
    value = {"name": "x"}
    value["pair"] = (value, "y")
    path = str(tmp_path / "file")
    fenwix.save_obj(value, path)
    back = fenwix.load_obj(path)
    assert_same(value, back)
    assert back["pair"][0] is back


def real_result():
    """The feature interactions of the binary dump's trees, every chain of
    splits: names sharing their texts, filed under the tuples the records
    hold as their names."""
    model = sy.XgbModelParser().get_xgb_model_from_file(
        os.path.join(ROOT, "tests", "data", "binary_named.txt"), -1)
    result = sy.FeatureInteractions()
    for k, tree in enumerate(model.XgbTrees):
        result.merge(sy.collect_feature_interaction(tree, k, None, [], 0, 0, 1.0, 0.0, 0, -1,
                                                    -1, None))
    return result


def test_a_pickled_result_of_a_real_dump_is_read_every_way(tmp_path):
    result = real_result()
    assert len(result.interactions) > 20
    next(iter(result.interactions.values())).Cover = 2**70  # too large to pack
    data = pickle.dumps([result], protocol=5)
    assert read_every_way(tmp_path, data) == {way: "read" for way in REFUSED_EVERY_WAY}

