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
import functools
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

from .store_files import (DICT, FLOAT, INT, LIST, NONE, OBJECT, TUPLE, Pickle, assert_row,
                          assert_same, packed_doubling, packed_text,
                          read_rows_alone, slice_chain)
from .test_fenwix_faults import ROOT
from .test_store_claims import REFUSED_EVERY_WAY, holding, read_every_way, record

MAGIC = _sylvane_store.MAGIC


def slice_class(p):
    return p.cls("builtins", "slice")


# ---------------------------------------------------------------------------
# The grammar's other rules, each on every opcode or kind of value that
# carries it: the opcodes and memo places the pickler writes, arguments
# within their frames and the bytes left, the stack and its marks, POP and
# POP_MARK only where it writes a recursive tuple or frozenset, POP alone
# where it writes a recursive slice or object, changes and calls as it pairs
# them, and one value with nothing after it. Nothing here makes much; all
# rows are read by the loader from memory, in one process of their own (a
# row that crashed it fails with the rows after it).

P5 = b"\x80\x05"


def frame(size):
    return b"\x95" + size.to_bytes(8, "little")


def text(s):
    """A text and its memo place."""
    raw = s.encode()
    return b"\x8c" + bytes([len(raw)]) + raw + b"\x94"


def named(module, name):
    """A class by STACK_GLOBAL: three memo places (two texts, the class)."""
    return text(module) + text(name) + b"\x93\x94"


RANGE, SLICE, COMPLEX, BYTEARRAY = (named("builtins", name)
                                    for name in ("range", "slice", "complex", "bytearray"))
HISTOGRAM, TREE, NODE = (named("quorlith.sylvane", name)
                         for name in ("SplitValueHistogram", "XgbTree", "XgbTreeNode"))
# [(L,)] with L = [(L,)]: the list, the tuple made inside it, the tuple met
# again in place of the items read (as pickle.dumps writes a recursive tuple).
RECURSIVE_TUPLE = b"]\x94h\x00\x85\x94a0h\x01."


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
# t = (L, L, L, L) with L = [t], as pickle.dumps(t) writes it: the outer
# tuple's items taken off by POP_MARK, t met again in their place.
RECURSIVE_FOUR = b"(]\x94(h\x00h\x00h\x00h\x00t\x94ah\x00h\x00h\x001h\x01."
# fs = frozenset([h]) with h.values = fs, as pickle.dumps(fs) writes it, but
# without the outer mark: the object, taken off, then fs in its place.
RECURSIVE_FROZENSET_BODY = HISTOGRAM + b")\x81\x94}\x94" + text("values") + b"(h\x03\x91\x94sb"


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


def eight(n):
    return n.to_bytes(8, "little")


# Each opcode with an argument: what goes before it, the opcode and its whole
# (fixed or length) argument, and what follows; for a counted one, the data.
FIXED = {
    "BININT1": (b"", b"K\x05", b"."),
    "BININT2": (b"", b"M\x05\x00", b"."),
    "BININT": (b"", b"J\x05\x00\x00\x00", b"."),
    "BINFLOAT": (b"", b"G" + struct.pack(">d", 0.5), b"."),
    "FRAME": (b"", b"\x95" + eight(1), b"N."),
    "BINGET": (b"]\x94", b"h\x00", b"a."),
    "LONG_BINGET": (b"]\x94", b"j\x00\x00\x00\x00", b"a."),
    "EXT1": (b"", b"\x82\xf0", b"\x94."),
    "EXT2": (b"", b"\x83\xf0\x00", b"\x94."),
    "EXT4": (b"", b"\x84\xf0\x00\x00\x00", b"\x94."),
}
COUNTED = {
    "LONG1": (b"\x8a", 1, b"."),
    "LONG4": (b"\x8b", 4, b"."),
    "SHORT_BINUNICODE": (b"\x8c", 1, b"\x94."),
    "BINUNICODE": (b"X", 4, b"\x94."),
    "BINUNICODE8": (b"\x8d", 8, b"\x94."),
    "SHORT_BINBYTES": (b"C", 1, b"\x94."),
    "BINBYTES": (b"B", 4, b"\x94."),
    "BINBYTES8": (b"\x8e", 8, b"\x94."),
    "BYTEARRAY8": (b"\x96", 8, b"\x94."),
}


def cut_by_its_frame(before, piece, after):
    """`before` and `piece` in one frame that ends a byte before `piece` does."""
    return P5 + frame(len(before) + len(piece) - 1) + before + piece + after


def beyond_the_frame():
    rows = {}
    for op, (before, piece, after) in FIXED.items():
        rows["%s's argument cut by its frame" % op] = cut_by_its_frame(before, piece, after)
    for op, (code, width, after) in COUNTED.items():
        length = code + (2).to_bytes(width, "little")
        rows["%s's length cut by its frame" % op] = cut_by_its_frame(b"", length, b"ab" + after)
        rows["%s's bytes cut by its frame" % op] = cut_by_its_frame(b"", length + b"ab", after)
    return {name: (data, "past the end of its frame") for name, data in rows.items()}


def beyond_the_file():
    """Each counted opcode claiming 5 bytes where 2 are left; then 2 where 2
    are left, but an open mark owes one of them."""
    rows = {"%s longer than the file" % op: (P5 + code + (5).to_bytes(width, "little") + b"ab",
                                            "bad length")
            for op, (code, width, _) in COUNTED.items()}
    rows["a byte string that leaves an open mark no byte"] = (P5 + b"(C\x02ab", "bad length")
    return rows


# A value of each kind, made without MEMOIZE: the pickler memoizes each.
UNMEMOIZED = {
    "a text": b"\x8c\x01a",
    "a byte string": b"C\x01a",
    "a byte array": b"\x96" + eight(1) + b"a",
    "a list": b"]",
    "a dict": b"}",
    "a set": b"\x8f",
    "a tuple": b"NN\x86",
    "a frozenset": b"(N\x91",
    "a class": text("builtins") + text("range") + b"\x93",
    "an object": HISTOGRAM + b")\x81",
    "a range": RANGE + b"K\x01\x85\x94R",
    "a slice": SLICE + b"N\x85\x94R",
    "a complex": COMPLEX + b"K\x01\x85\x94R",
}


# Each built-in the store calls: its class, arguments that make a tuple of
# them (and the memo places they take), the tuple's memo place.
BUILT_INS = [("a range", RANGE, b"K\x01\x85", 3), ("a slice", SLICE, b"N\x85", 3),
             ("a complex", COMPLEX, b"K\x01\x85", 3),
             ("a byte array", BYTEARRAY, b"C\x01x\x94\x85", 4)]


GRAMMAR = {
    # the pickler's own, for contrast
    "a recursive tuple": (P5 + RECURSIVE_TUPLE, None),
    "a recursive tuple of four": (P5 + RECURSIVE_FOUR, None),
    "a recursive frozenset": (recursive_frozenset(), None),
    # the file
    "another protocol": (b"\x80\x03N.", "protocol"),
    "no PROTO, the next byte a protocol's": (b"N\x05N.", "not a pickle"),
    "a frame longer than the file": (P5 + frame(9) + b"N.", "longer than the data left"),
    "a frame inside a frame": (P5 + frame(11) + b"N" + frame(1) + b".", "before the current frame"),
    # the runtime's unpickler reads on past a frame's end
    "a frame that ends between a text and its memo place":
        (P5 + frame(3) + b"\x8c\x01a\x94.", None),
    **beyond_the_frame(),
    **beyond_the_file(),
    # memo places
    **{"%s without its memo place" % kind: (P5 + made + b"N\x86\x94.", "memo place, without")
       for kind, made in UNMEMOIZED.items()},
    "a memo place for None": (P5 + b"N\x94.", "memo place"),
    "a memo place given by BINPUT": (P5 + b"\x8c\x01aq\x00.", "memo place"),
    "BINGET of a place never given": (P5 + b"h\x00.", "never given"),
    "LONG_BINGET of a place never given": (P5 + b"j\x00\x00\x00\x00.", "never given"),
    # opcodes
    "BINPUT": (P5 + b"Nq\x00.", "opcode"),
    "a class named by GLOBAL": (P5 + b"cbuiltins\nrange\n.", "opcode"),
    "DUP": (P5 + b"]\x942\x86\x94.", "opcode"),
    # the end
    "two values at the end": (P5 + b"NN.", "one value"),
    "a mark open at the end": (P5 + b"N(.", "one value"),
    "data after the end": (P5 + b"N.N", "after the end"),
    "data after the last frame's end": (P5 + frame(2) + b"N.N", "after the end"),
    # the stack and its marks
    **{"%s without a mark" % op: (P5 + data, "no mark") for op, data in [
        ("TUPLE", b"Nt."), ("FROZENSET", b"N\x91."), ("APPENDS", b"]\x94Ne."),
        ("SETITEMS", b"}\x94NNu."), ("ADDITEMS", b"\x8f\x94N\x90."), ("POP_MARK", b"N1.")]},
    **{"%s of items below the mark" % op: (P5 + data, "underflow") for op, data in [
        ("TUPLE1", b"N(\x85\x94."), ("TUPLE2", b"N(N\x86\x94."), ("TUPLE3", b"NN(N\x87\x94."),
        ("STACK_GLOBAL", text("builtins") + b"(" + text("range") + b"\x93\x94."),
        ("REDUCE", RANGE + b"(K\x01\x85\x94R\x94."), ("NEWOBJ", HISTOGRAM + b"()\x81\x94."),
        ("NEWOBJ_EX", HISTOGRAM + b")(}\x94\x92\x94."), ("POP", b"N(0.")]},
    **{"%s of a container below the mark" % op: (P5 + data, "underflow") for op, data in [
        ("APPENDS", b"]\x94((Ne."), ("SETITEMS", b"}\x94((NNu."),
        ("ADDITEMS", b"\x8f\x94((N\x90.")]},
    **{"%s with nothing to change" % op: (P5 + data, "underflow") for op, data in [
        ("APPEND", b"a."), ("SETITEM", b"Ns."), ("BUILD", b"b.")]},
    "a short tuple written with a mark": (P5 + b"(NNNt\x94.", "short tuple"),
    # POP and POP_MARK
    "POP of a value no tuple replaces": (P5 + b"]\x94N0h\x00a.", "taken off"),
    "POP replaced by another tuple": (P5 + b"N\x85\x94]\x940h\x00.", "taken off"),
    "POP replaced by a list": (P5 + b"]\x94N0h\x00.", "taken off"),
    "POP then the end": (P5 + b"]\x94N0.", "taken off"),
    "POP_MARK then the end": (P5 + b"]\x94(N1.", "taken off"),
    "two POPs for a tuple of one": (P5 + RECURSIVE_TUPLE.replace(b"0h\x01", b"N00h\x01"),
                                   "taken off"),
    "four POPs for a tuple of four":
        (P5 + RECURSIVE_FOUR[1:].replace(b"1h\x01", b"0000h\x01"), "POP the pickler"),
    "POP after POP_MARK": (P5 + b"]\x94(N10h\x00.", "POP the pickler"),
    "POP_MARK replaced by a tuple of one": (P5 + b"(" + RECURSIVE_TUPLE.replace(b"0h", b"1h"),
                                            "taken off"),
    "POP_MARK of three of a tuple's four items":
        (P5 + RECURSIVE_FOUR[1:].replace(b"ah\x00", b"a(h\x00"), "taken off"),
    # L = [X], X = (L,), then (L,) made (L complete), then Y = (X,): Y no
    # longer reaches a list still being filled, and is no recursive tuple
    "POP replaced by a tuple whose items reached a list only while it was filled":
        (P5 + b"]\x94h\x00\x85\x94a\x85\x94h\x01\x85\x94h\x010h\x03\x86\x94.", "taken off"),
    # L = [(W, W)], W = (C,), C = [L]: C is complete once W is made of it,
    # but a container reaches what its items reach: W reaches L, still being
    # filled, so it may be a recursive tuple, and takes the place of C met
    # again and taken off
    "POP replaced by a tuple of a list that holds a list still being filled":
        (P5 + b"]\x94]\x94h\x00a\x85\x94h\x010h\x02\x86\x94a.", None),
    "POP replaced by a frozenset": (P5 + RECURSIVE_FROZENSET_BODY + b"0h\x06.", "taken off"),
    "POP_MARK of items the frozenset does not hold":
        (P5 + b"\x8c\x10quorlith.sylvane\x94\x8c\x13SplitValueHistogram\x94\x93\x94)\x81\x94"
         b"(h\x03\x91\x94(N1h\x04.", "taken off"),
    "a recursive slice": (RECURSIVE_SLICE, None),
    "a recursive tuple of a recursive slice": (recursive_tuple_of_a_recursive_slice(), None),
    "POP after a call replaced by another kind":
        (RECURSIVE_SLICE.replace(b"R0h\x06", b"R0h\x04"), "taken off"),
    # XgbTree(node) taken off, node met again: a package class is never
    # called with arguments, so no object is met again among them
    "POP after a call replaced by an object of another class":
        (P5 + TREE + NODE + b"h\x02h\x05)\x81\x94\x85\x94R0h\x06.", "otherwise than by NEWOBJ"),
    # t = XgbTree(1), still on the stack; XgbTree(t) taken off, t met again
    "POP after a call replaced by an object still being made":
        (P5 + TREE + b"h\x02K\x01\x85\x94R\x94h\x02h\x04\x85\x94R0h\x04\x86\x94.",
         "otherwise than by NEWOBJ"),
    "two POPs after a call": (RECURSIVE_SLICE.replace(b"R0h\x06", b"R00h\x06"), "POP"),
    "a call's POP then the end": (RECURSIVE_SLICE.replace(b"R0h\x06a.", b"R0."), "taken off"),
    "POP after NEWOBJ": (P5 + NODE + b")\x81\x94h\x02)\x810h\x03.", "memo place"),
    # the built-in made again of arguments made again, taken off, and the
    # first one met in its place
    **{"POP after %s" % name: (P5 + made + args + b"\x94R\x94h\x02" + args + b"\x94R0h"
                               + bytes([at + 1]) + b".", "memo place")
       for name, made, args, at in BUILT_INS if name != "a slice"},
    # changes as the pickler pairs them with containers
    **{"%s on another container" % op: (P5 + data, "change the pickler") for op, data in [
        ("APPEND", b"}\x94Na."), ("APPENDS", b"}\x94(Ne."), ("SETITEM", b"]\x94NNs."),
        ("SETITEMS", b"]\x94(NNu."), ("ADDITEMS", b"]\x94(N\x90."), ("BUILD", b"]\x94}\x94b.")]},
    **{"%s through a second reference" % op: (P5 + data, "change the pickler") for op, data in [
        ("APPEND", b"]\x94h\x00Na."), ("APPENDS", b"]\x94h\x00(Ne."),
        ("SETITEM", b"}\x94h\x00NNs."), ("SETITEMS", b"}\x94h\x00(NNu."),
        ("ADDITEMS", b"\x8f\x94h\x00(N\x90."), ("BUILD", HISTOGRAM + b")\x81\x94h\x03}\x94b.")]},
    "SETITEMS of an odd number of items": (P5 + b"}\x94(Nu.", "odd items"),
    **{"%s of a list" % op: (P5 + data, "unhashable key") for op, data in [
        ("SETITEM", b"}\x94]\x94Ns."), ("SETITEMS", b"}\x94(]\x94N]\x94Nu."),
        ("ADDITEMS", b"\x8f\x94(]\x94\x90."), ("FROZENSET", b"(]\x94\x91\x94.")]},
    "BUILD of an object given its state already":
        (P5 + HISTOGRAM + b")\x81\x94}\x94b}\x94b.", "change the pickler"),
    "a state that is not a dict": (P5 + HISTOGRAM + b")\x81\x94]\x94b.", "state is not a dict"),
    "a slot state that is not a dict":
        (P5 + HISTOGRAM + b")\x81\x94N]\x94\x86\x94b.", "slot state is not a dict"),
    # texts and classes
    **{"%s of invalid UTF-8" % op: (P5 + code + (1).to_bytes(width, "little") + b"\xff\x94.",
                                    "invalid text")
       for op, (code, width, _) in COUNTED.items() if "UNICODE" in op},
    "a class whose module is not a text": (P5 + b"N" + text("range") + b"\x93\x94.", "texts"),
    "a class whose name is not a text": (P5 + text("builtins") + b"N\x93\x94.", "texts"),
    # calls
    "a call of a list": (P5 + b"]\x94)R\x94.", "call"),
    "NEWOBJ of None": (P5 + b"N)\x81\x94.", "call"),
    "NEWOBJ_EX of None": (P5 + b"N)}\x94\x92\x94.", "call"),
    **{"%s with a list of arguments" % op: (P5 + HISTOGRAM + data, "call") for op, data in [
        ("REDUCE", b"]\x94R\x94."), ("NEWOBJ", b"]\x94\x81\x94."),
        ("NEWOBJ_EX", b"]\x94}\x94\x92\x94.")]},
    # a package class is made only as the pickler makes it: by NEWOBJ of no
    # arguments, none of its own code run on the file's values
    "a package class called by REDUCE": (P5 + NODE + b")R\x94.", "otherwise than by NEWOBJ"),
    "a package class made by NEWOBJ of arguments":
        (P5 + NODE + b"K\x01\x85\x94\x81\x94.", "made of arguments"),
    "a package class made by NEWOBJ_EX of no arguments":
        (P5 + NODE + b")}\x94\x92\x94.", "otherwise than by NEWOBJ"),
    # a built-in is called with arguments made for that one call
    "two ranges of equal arguments, each its own":
        (pickle.dumps([range(1, 3), range(1, 3)], protocol=5), None),
    **{row % name: (P5 + made + args + b"\x94R\x94" + rest(at), "arguments met again")
       for name, made, args, at in BUILT_INS
       for row, rest in [
           ("%s of the arguments of another call", lambda at: b"h\x02h" + bytes([at]) + b"R\x94\x86\x94."),
           ("%s's arguments met again after the call", lambda at: b"h" + bytes([at]) + b"\x86\x94."),
       ]},
    "a range's arguments met again after the call, by LONG_BINGET":
        (P5 + RANGE + b"K\x01\x85\x94R\x94j\x03\x00\x00\x00\x86\x94.", "arguments met again"),
    **{"%s of arguments met before the call" % name:
           (P5 + args + b"\x94" + made.replace(b"\x93\x94", b"\x93\x94h" + bytes([at - 3]), 1)
            + b"R\x94\x86\x94.", "arguments met again")
       for name, made, args, at in BUILT_INS},
    "range made by NEWOBJ": (P5 + RANGE + b"K\x01\x85\x94\x81\x94.", "built-in made as an object"),
    "range made by NEWOBJ_EX":
        (P5 + RANGE + b"K\x01\x85\x94}\x94\x92\x94.", "built-in made as an object"),
    "named arguments that are None": (P5 + HISTOGRAM + b")N\x92\x94.", "otherwise than by NEWOBJ"),
    "range of a text": (P5 + RANGE + b"\x8c\x01a\x94\x85\x94R\x94.", "range"),
    # a slice on a cycle through a list still being filled, whatever lies
    # between: L = [slice(None, X, None)], X one of these, holding L
    **{"a slice over %s holding a list still being filled" % between: (
        P5 + b"]\x94" + SLICE + b"N" + made + b"N\x87\x94R\x94a.", None)
       for between, made in [
           ("a tuple", b"h\x00\x85\x94"),
           ("a list", b"]\x94h\x00a"),
           ("an object given its state",
            named("quorlith.sylvane", "XgbTree") + b")\x81\x94}\x94" + text("x")
            + b"h\x00sb"),
       ]},
}


@pytest.fixture(scope="module")
def grammar_read():
    return read_rows_alone(__name__, "GRAMMAR")


@pytest.mark.parametrize("name", list(GRAMMAR))
def test_only_what_the_pickler_writes_passes_the_check(grammar_read, name):
    assert_row(grammar_read, name, GRAMMAR[name][1])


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
    then given {"values": []} by a second BUILD."""
    p = Pickle()
    p.cls("quorlith.sylvane", "SplitValueHistogram")
    p.add(b")\x81")
    p.memoize()
    for value in [b"}", b"]"]:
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
    "BUILD on a list": lambda: container_then(b"]", b"}\x94", b"b"),
}


@pytest.mark.parametrize("name", list(EXPANDING))
def test_a_change_the_pickler_never_writes_is_refused_every_way(tmp_path, name):
    data = EXPANDING[name]()
    assert len(data) < 200
    assert read_every_way(tmp_path, data) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# Calls the pickler never writes: a package class called on the file's
# values (its constructor sorts the features of the nodes it is given), and
# calls sharing one tuple of arguments, each call's work paid again.


class Called:
    """Pickled as a call of `cls` with `args` (REDUCE): how a file may
    call a class the store reads back, which the pickler never writes."""

    def __init__(self, cls, args):
        self.cls, self.args = cls, args

    def __reduce__(self):
        return self.cls, self.args


def doubled_tuples(levels):
    """t[k] = (t[k-1], t[k-1]): a tuple comparing which with an equal one
    made apart walks 2**levels items."""
    made = ("f",)
    for _ in range(levels):
        made = (made, made)
    return made


def nodes_of_equal_features(levels):
    """Two tree nodes whose features are equal but made apart."""
    nodes = [sy.XgbTreeNode(), sy.XgbTreeNode()]
    for node in nodes:
        node.Feature = doubled_tuples(levels)
    return nodes


def interaction_of(levels):
    return sy.FeatureInteraction, (nodes_of_equal_features(levels), 1.0, 1.0, 0.5, 3, 9)


def newobj_of_arguments(data):
    """The pickle `data` of one call, made by NEWOBJ in place of REDUCE."""
    assert data.endswith(b"R\x94.")
    return data[:-3] + b"\x81\x94."


def calls_of_one_tuple(calls, cls, args):
    return pickle.dumps([Called(cls, args) for _ in range(calls)], protocol=5)


CALLED = {
    "a FeatureInteraction sorting features of 2**24 items":
        lambda: pickle.dumps(Called(*interaction_of(24)), protocol=5),
    "10,000 FeatureInteractions of one tuple of arguments":
        lambda: calls_of_one_tuple(10_000, *interaction_of(10)),
    "a tree node made by NEWOBJ of two nodes": lambda: newobj_of_arguments(
        pickle.dumps(Called(sy.XgbTreeNode, tuple(nodes_of_equal_features(12))), protocol=5)),
    **{"100,000 %s of one tuple of arguments" % kind: functools.partial(
        calls_of_one_tuple, 100_000, cls, args) for kind, cls, args in [
            ("ranges", range, (1, 10**6, 3)), ("slices", slice, (1, 10**6, 3)),
            ("complex numbers", complex, (1.0, 2.0)), ("byte arrays", bytearray, (b"x" * 100,))]},
}


@pytest.mark.parametrize("name", list(CALLED))
def test_a_call_the_pickler_never_writes_is_refused_every_way(tmp_path, name):
    data = CALLED[name]()
    assert len(data) < 700_000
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


def chains_through(holder):
    """A builder of `holders` values, each holding a chain of `chain` slices
    over the next, the last None, all written in place (no memo reference):
    XgbTree(slice(None, slice(None, ... XgbTree(...) ...))) made by REDUCE,
    or [slice(None, slice(None, ... [...] ...))]. Freeing the outermost frees
    them all, a native call a slice, the holders' trashcan aside."""
    def build(chain, holders=65):
        p = Pickle()
        tree = p.cls("quorlith.sylvane", "XgbTree")
        slices = p.cls("builtins", "slice")

        def level(p, k):
            if k == holders:
                p.add(b"N")
            elif holder == "object":
                p.get(tree)
                slice_chain(p, chain, lambda p: level(p, k + 1), slices)
                p.add(b"\x85")
                p.memoize()
                p.add(b"R")
                p.memoize()
            else:
                p.add(b"]")
                p.memoize()
                slice_chain(p, chain, lambda p: level(p, k + 1), slices)
                p.add(b"a")

        level(p, 0)
        return p.data()

    return build


HIDDEN = {
    "slice chains over lists still empty": (chains_over_empty_lists, None),
    # The runtime crashes on 3.11 too once the recursion limit lets the chains
    # be this long.
    "slice chains over lists still empty, recursion limit 6,000":
        (chains_over_empty_lists, 6000),
    "slice chains over the lists that contain them": (chains_over_containing_lists, None),
    # The runtime frees these at the default limit; at 6,000 it runs off the stack.
    "slice chains through the objects made of them, recursion limit 6,000":
        (chains_through("object"), 6000),
    "slice chains through the lists made of them, recursion limit 6,000":
        (chains_through("list"), 6000),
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

