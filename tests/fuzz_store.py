"""Seeded fuzzing of the object store's readers.

    python tests/fuzz_store.py [--seed N] [--count N | --seconds S] [--out DIR]
    python tests/fuzz_store.py --seed N --replay I      # try I again, in this process
    python tests/fuzz_store.py --search [--seed N] [--count N | --seconds S]
                               [--largest BYTES]        # time against charge

Each try takes a sound stored file, in the pickled or the packed form, and
changes it where a file's claims live: its frames (a frame that ends inside an
opcode or its argument, a frame inside a frame, a frame longer than what is
left), its nesting (containers nested up to 150,000 deep, equal keys nested
deep), its counts, lengths and memo places (each nested list claiming what is
left of the file), and its shared objects (a changeable object reached twice).
About three tries in a hundred, drawn apart from the others (which stay the
files they always were), put work in the file instead: a value of a few
hundred bytes to 12 KB, appended to it, that the runtime's unpickler turns
into far more. Expansion (pickled form): a list whose slice is set to a
range by SETITEM or SETITEMS (`L[:] = range(n)`, n 2 to 4 million), or a list
doubled through the memo (`L[0:0] = L`, 23 or 24 times). Hashing: tuples
built in pairs through the memo, t[k] = (t[k-1], t[k-1]), 25 or 26 levels,
the last one a dict key, a set item or a frozenset item (packed form: a dict
key in place of one of the file's values), which takes 2**levels steps to
hash; or one tuple of 1,500 or 2,000 references to one tuple of 100 or 64
items, the key of 2,000 or 2,500 SETITEMS, hashed again by each. Two more
kinds of work take the whole file, made by tests/fenwix/work_files.py.
Collisions: keys that share one hash, in a set, as dict keys, in a
frozenset, in a result's histogram or as a result's names (packed form: no
set or frozenset), which the runtime compares with one another as it files
them; costly ones (holding equal but distinct values that take 2**8 or 2**10
steps to compare) in 6 to 12 KB, or 20 to 40 KB packed, plain ones in 60 to
100 KB. Ranges: ranges made from one tuple of arguments met again through
its memo place, each dividing big ints (into short lengths, 40 to 70 KB, or
long ones, 20 to 40 KB) or keeping a big length of its own (60 to 100 KB).
The file is then read every way the package reads one: by load_obj, and by
small real collections whose result files are replaced by it (every one, so
that it is merged into an empty result and then into one holding its names;
the second one only; the second one with the result class rebound), which
take the one-step merge, the unpack-then-merge fallback and the generic
merge.

Every way must give a value or pickle.UnpicklingError (a merge may also fail
as merging that value fails), and never crash, run out of stack
(RecursionError) or memory (MemoryError, under a 1.5 GiB address-space
limit), or take more than a minute. And the ways must agree with what the file
is: a file whose frames do not hold whole opcodes is refused by every way; a
file that load_obj refuses is refused by every merge; a result file that holds
one changeable object twice is refused by every merge. And a way that accepts
a file (a value comes back, or a merge succeeds) does work in proportion to
its size: for a file of n bytes, at most WORK_SECONDS + n * SECONDS_PER_BYTE
of CPU time (0.1 s and 10 us a byte) and a rise of the process's resident
memory, at its peak, of at most WORK_MEMORY + n * MEMORY_PER_BYTE (32 MiB and
1 KiB a byte). Each way is measured alone, in the child: its CPU time, and
its peak through /proc/self/clear_refs (Linux 4.0 or later), reset after the
C library has handed its free memory back. The sound files here take at most
a few milliseconds and a few hundred KB, under the sanitizers too; large
pickles of plain values take the runtime's own unpickler at most about a
microsecond a byte (a list of a million empty sets, collected as it grows)
and 230 bytes of memory a byte (an empty set). The work above takes three
times its budget or more: hashing 0.4 s to seconds, expansions 100 to 300 MB.

The tries run in a child process (-X dev) so that a crash is a finding and
not the end of the run; a crashed child is started again after the try that
crashed it. Try I of seed N is the same file on every machine. Each finding is
printed with its seed and try, and its file is written to the output folder.
The exit status is 1 when anything was found.

--search is a search of the loader's charges, not a list of shapes. Each try
composes one value of every kept kind inside every other, from one family of
keys that share a hash: ints equal modulo 2**61-1 (some thousands of bits
long), a small int again and again among bigger ints of its hash, -1 and
-2, tuples solved to collide, complex numbers, frozensets of colliding
items, slices (hashable from 3.12; values only before), or all of them.
One try in ten is of ordinary values instead (family "numbers"): a big
dict, set or frozenset of random-valued small ints, 63-bit ints or floats,
ten times the size drawn, with a few keys of other kinds mixed in anywhere
(an int-valued float, a bool, a complex number or a bigger int that shares
the hash of one of its ints, a text, a tuple); such a load is a finding too
when it is charged more than ORDINARY_UNITS_PER_BYTE (20) units a byte plus
20,000, or takes more than ORDINARY_RATIO (3) times the runtime's own
unpickler plus 5 ms: what the loader keeps for its keys must cost the same
whatever their values and whatever other keys come before them.
Hashable values follow shapes (tuples, tuples whose last item is solved
to hash to one target, frozensets up to 600 wide, slices) whose leaves hash
alike, so two values of one shape collide at every level; a value made before
is met again (a memo reference) or copied equal but distinct. They fill sets,
frozensets, dict keys and values, tuples, lists, and the tree-model module's
records (their histograms and names), collections of records and tree nodes,
1 to 5 levels deep, at 1 to 100 KB. Each value is written by pickle.dumps
(protocols 4 and 5), by save_obj, and as a crafted file: a key referred to
through the memo thousands of times (SETITEMS, SETITEM, ADDITEMS, FROZENSET),
or the value's colliding keys filed again and again; for the family "states"
(leaves of every kind), one state held in the memo given by BUILD to many
objects, each of which copies every key of it (shared_states()). Each file is loaded by
load_obj alone, its CPU time (the least of three loads) against the units the
load was charged (_sylvane_store._last_work()). Findings: a load whose time
in ns exceeds SEARCH_RATIO (2) times its charge plus SEARCH_FLOOR_NS (3 ms)
and UNCHARGED_NS_PER_BYTE (200) a byte, the making of the values a file
spells out, which is not charged; a file save_obj wrote that load_obj
refuses (save_obj refusing a value plainly, with PicklingError and no file,
is no finding); any error but UnpicklingError; a crash or a minute. The run ends
with the worst load of each family, over its allowance and over its charge.
"""

import argparse
import ctypes
import faulthandler
import gc
import os
import pickle
import pickletools
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(1, ROOT)

LIMIT = 3 << 29  # 1.5 GiB of address space for the child
TRY_SECONDS = 60
# The work a way may do to accept a file of n bytes: CPU time and a rise of
# resident memory at its peak, each a floor and so much a byte.
WORK_SECONDS, SECONDS_PER_BYTE = 0.1, 1e-5
WORK_MEMORY, MEMORY_PER_BYTE = 32 << 20, 1024
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# ---------------------------------------------------------------------------
# The pickled form, as a list of whole opcodes (each one's bytes).

FRAME_OP = b"\x95"
# Opcodes that push one object and take nothing from the stack.
PUSHES_ONE = {
    "NONE", "NEWTRUE", "NEWFALSE", "BININT", "BININT1", "BININT2", "LONG1", "BINFLOAT",
    "SHORT_BINUNICODE", "BINUNICODE", "SHORT_BINBYTES", "BINBYTES", "EMPTY_LIST",
    "EMPTY_DICT", "EMPTY_TUPLE", "EMPTY_SET", "BINGET", "LONG_BINGET", "INT", "LONG",
}
# Opcodes whose object is changeable, when memoized right after.
MAKES_CHANGEABLE = {"EMPTY_LIST", "EMPTY_DICT", "EMPTY_SET", "NEWOBJ", "NEWOBJ_EX", "REDUCE"}
# Fixed-width count or index arguments: (width in bytes), after the opcode byte.
COUNTED = {
    "BINPUT": 1, "LONG_BINPUT": 4, "BINGET": 1, "LONG_BINGET": 4, "SHORT_BINUNICODE": 1,
    "SHORT_BINBYTES": 1, "BINUNICODE": 4, "BINBYTES": 4, "BINUNICODE8": 8, "BINBYTES8": 8,
    "BYTEARRAY8": 8, "LONG1": 1, "LONG4": 4,
}
TEXT_LINE = {"PUT", "GET", "INT", "LONG"}


def pickled_ops(data):
    """The opcodes of the sound pickle `data`, its PROTO and frames left out:
    [(name, bytes)]."""
    found = list(pickletools.genops(data))
    ops = []
    for k, (op, _, pos) in enumerate(found):
        end = found[k + 1][2] if k + 1 < len(found) else pos + 1
        if op.name not in ("FRAME", "PROTO"):
            ops.append((op.name, data[pos:end]))
    return ops


def framed(body, rng, sound=True, proto=b"\x80\x05"):
    """`body` (a list of (name, opcode bytes)) with frames: each at an opcode
    boundary and ending at one when `sound`; else at least one of them ends
    inside an opcode, holds the next one's start, or runs past the file."""
    flat = b"".join(op for _, op in body)
    bounds = [0]
    for _, op in body:
        bounds.append(bounds[-1] + len(op))
    known = set(bounds)
    starts = sorted(rng.sample(range(len(body)), min(len(body), rng.randint(1, 4))))
    ends, modes = [], []
    for k, first in enumerate(starts):
        last = starts[k + 1] if k + 1 < len(starts) else len(body)
        mode = "sound" if sound else rng.choice(["cut", "cut", "cut", "sound", "inner", "beyond"])
        inside = [] if mode != "cut" else [
            x for x in range(bounds[first] + 2, bounds[last]) if x not in known]
        if mode == "cut" and not inside or mode == "inner" and last == len(body):
            mode = "sound"
        if mode == "sound":
            end = bounds[rng.randint(first + 1, last)]
        elif mode == "cut":
            end = rng.choice(inside)
        elif mode == "inner":  # the next frame begins inside this one
            end = bounds[rng.randint(last + 1, len(body))]
        else:
            end = len(flat) + rng.choice([1, 2, 9, 100, 1 << 20, 1 << 62])
        ends.append(end)
        modes.append(mode)
    if not sound and set(modes) == {"sound"}:
        return framed(body, rng, sound, proto)
    headers = [bounds[first] for first in starts]

    def placed(offset):  # where the byte at `offset` of flat lands, the headers put in
        return offset + 9 * sum(1 for h in headers if h < offset)

    out = bytearray(proto)
    at = 0
    for start, end in zip(headers, ends):
        out += flat[at:start]
        out += FRAME_OP + (placed(end) - placed(start) - 9).to_bytes(8, "little")
        at = start
    out += flat[at:]
    return bytes(out)


def memo_places(body):
    """For each opcode index, the memo places filled before it with changeable
    objects: [(index of the op, memo place)]."""
    places, filled = [], 0
    for k, (name, op) in enumerate(body):
        if name in ("MEMOIZE", "BINPUT", "LONG_BINPUT", "PUT"):
            if name == "MEMOIZE":
                place = filled
                filled += 1
            elif name == "PUT":
                place = int(op[1:-1])
            else:
                place = int.from_bytes(op[1:], "little")
            if k > 0 and body[k - 1][0] in MAKES_CHANGEABLE:
                places.append((k, place))
    return places


def get_op(place):
    return b"h" + bytes([place]) if place < 256 else b"j" + place.to_bytes(4, "little")


def nest(rng, op, depth):
    """Opcodes that wrap the one object `op` pushes `depth` levels deep."""
    kind = rng.choice(["tuple", "list", "dict", "frozenset", "equal keys"])
    if kind == "tuple":
        return [op, b"\x85" * depth]
    if kind == "list":
        return [b"]" * depth, op, b"a" * depth]
    if kind == "dict":
        return [b"}N" * depth, op, b"s" * depth]
    if kind == "frozenset":
        return [b"(" * depth, op, b"\x91" * depth]
    key = b"N" + b"\x85" * depth
    return [b"}", key, op, b"s", key, b"Ns"]  # `op` is the first key's value


def claim(rng, name, op, size):
    """`op` with its count, length or memo place changed."""
    wild = [0, 1, 2, 255, size, size + 1, size * 2, 1 << 20, (1 << 31) - 1, (1 << 32) - 1,
            1 << 40, 1 << 62]
    if name in TEXT_LINE:
        return op[:1] + str(rng.choice(wild)).encode() + b"\n"
    width = COUNTED[name]
    value = rng.choice(wild + [int.from_bytes(op[1:1 + width], "little") + rng.randint(-3, 3)])
    value %= 1 << (8 * width)
    return op[:1] + value.to_bytes(width, "little") + op[1 + width:]


# Fixed-width arguments of two bytes or more, which a frame's end can cut.
CUTTABLE = {"BININT2": 2, "BININT": 4, "LONG_BINPUT": 4, "LONG_BINGET": 4, "BINFLOAT": 8}


def cut_argument(body, rng, proto=b"\x80\x05"):
    """`body` in one frame that ends `j` bytes into a fixed-width argument,
    with `j` one-byte opcodes put after that argument: read as one flat
    stream the file is sound, and a reader that takes the argument from after
    the frame's end reads on from the same place."""
    spots = [k for k, (name, _) in enumerate(body) if name in CUTTABLE]
    if not spots:
        return None
    k = rng.choice(spots)
    j = rng.randint(1, CUTTABLE[body[k][0]] - 1)
    body.insert(k + 1, ("filler", bytes(rng.choice(b"N)]}") for _ in range(j))))
    first = rng.randint(0, k)
    size = sum(len(op) for _, op in body[first:k]) + 1 + j
    return (proto + b"".join(op for _, op in body[:first]) + FRAME_OP
            + size.to_bytes(8, "little") + b"".join(op for _, op in body[first:]))


def mutate_pickled(base, rng, family):
    body = pickled_ops(base)
    note = family
    if family == "frames":
        data = cut_argument(body, rng) if rng.random() < 0.5 else None
        if data is not None:
            return data, note + " cutting an argument"
        return framed(body, rng, sound=False), note
    if family == "nesting":
        spots = [k for k, (name, _) in enumerate(body) if name in PUSHES_ONE]
        k = rng.choice(spots)
        depth = rng.choice([100, 600, 1100, 3000, 20_000, 150_000])
        body[k] = ("", b"".join(nest(rng, body[k][1], depth)))
        note += " %d" % depth
    elif family == "claims":
        spots = [k for k, (name, _) in enumerate(body) if name in COUNTED or name in TEXT_LINE]
        for k in rng.sample(spots, min(len(spots), rng.randint(1, 2))):
            body[k] = (body[k][0], claim(rng, body[k][0], body[k][1], len(base)))
    elif family == "sharing":
        places = memo_places(body)
        spots = [k for k, (name, _) in enumerate(body) if name in PUSHES_ONE]
        for _ in range(rng.randint(1, 3)):
            k = rng.choice(spots)
            earlier = [place for at, place in places if at < k]
            if earlier:
                body[k] = ("BINGET", get_op(rng.choice(earlier)))
    data = framed(body, rng, sound=True)
    return data, note


# ---------------------------------------------------------------------------
# Work: small values that make the unpickler build, or hash, far more than
# the bytes they take, written as the pickler writes names and memo places
# (MEMOIZE after each text, class and container) and appended to the list a
# sound file holds.

TUPLES = {1: ("TUPLE1", b"\x85"), 2: ("TUPLE2", b"\x86")}


class Stream:
    """Opcodes written after `first` memo places were given: [(name, bytes)],
    the places numbered on as the pickler numbers them."""

    def __init__(self, first):
        self.ops, self.places = [], first

    def op(self, name, data):
        self.ops.append((name, data))

    def memoize(self):
        self.op("MEMOIZE", b"\x94")
        self.places += 1
        return self.places - 1

    def get(self, place):
        self.op("BINGET" if place < 256 else "LONG_BINGET", get_op(place))

    def int(self, n):
        if n < 256:
            self.op("BININT1", b"K" + bytes([n]))
        else:
            self.op("BININT", b"J" + n.to_bytes(4, "little"))

    def builtin(self, name):
        """builtins.`name`, as STACK_GLOBAL of two memoized texts."""
        for text in (b"builtins", name):
            self.op("SHORT_BINUNICODE", b"\x8c" + bytes([len(text)]) + text)
            self.memoize()
        self.op("STACK_GLOBAL", b"\x93")
        return self.memoize()

    def call(self, name, *args):
        """builtins.`name`(*args) of small ints or None, by REDUCE."""
        self.builtin(name)
        for arg in args:
            if arg is None:
                self.op("NONE", b"N")
            else:
                self.int(arg)
        self.op(*TUPLES[len(args)])
        self.op("REDUCE", b"R")
        return self.memoize()


def expansion(s, rng):
    """A list that a change grows far beyond the file: its slice set to a
    range (SETITEM on a list, as `L[:] = range(n)`), or the list doubled
    through the memo (`L[0:0] = L`, over and over). A note of which."""
    s.op("EMPTY_LIST", b"]")
    listed = s.memoize()
    if rng.random() < 0.5:
        n = rng.choice([2_000_000, 3_000_000, 4_000_000])
        batched = rng.random() < 0.5
        if batched:
            s.op("MARK", b"(")
        s.call(b"slice", None, None)
        s.call(b"range", n)
        s.op(*(("SETITEMS", b"u") if batched else ("SETITEM", b"s")))
        return "a list's slice set to range(%d)%s" % (n, " by SETITEMS" if batched else "")
    times = rng.choice([23, 24])
    s.op("NONE", b"N")
    s.op("APPEND", b"a")
    at = s.call(b"slice", 0, 0)
    for k in range(times):
        if k:
            s.get(at)
        s.get(listed)
        s.op("SETITEM", b"s")
    return "a list doubled %d times through the memo" % times


def hashing(s, rng):
    """A value whose building hashes far more than the file holds: tuples
    built in pairs through the memo, t[k] = (t[k-1], t[k-1]), the last one a
    dict key, a set item or a frozenset item; or one large tuple, of
    references to one smaller tuple, the key of many SETITEMS, hashed again
    by each. A note of which."""
    if rng.random() < 0.6:
        levels = rng.choice([25, 26])
        use = rng.choice(["dict key", "set item", "frozenset item"])
        if use == "dict key":
            s.op("EMPTY_DICT", b"}")
            s.memoize()
        else:
            if use == "set item":
                s.op("EMPTY_SET", b"\x8f")
                s.memoize()
            s.op("MARK", b"(")
        s.int(rng.randrange(256))
        s.op(*TUPLES[1])
        place = s.memoize()
        for _ in range(levels):
            s.get(place)
            s.op(*TUPLES[2])
            place = s.memoize()
        if use == "dict key":
            s.op("NONE", b"N")
            s.op("SETITEM", b"s")
        elif use == "set item":
            s.op("ADDITEMS", b"\x90")
        else:
            s.op("FROZENSET", b"\x91")
            s.memoize()
        return "tuples in pairs %d levels deep, a %s" % (levels, use)
    width, items, times = rng.choice([(64, 2000, 2500), (100, 1500, 2000)])
    s.op("EMPTY_DICT", b"}")
    s.memoize()
    s.op("MARK", b"(")
    s.op("MARK", b"(")
    s.op("MARK", b"(")
    s.op("", b"N" * width)
    s.op("TUPLE", b"t")
    inner = s.memoize()
    for _ in range(items - 1):
        s.get(inner)
    s.op("TUPLE", b"t")
    place = s.memoize()
    s.op("NONE", b"N")
    for _ in range(times - 1):
        s.get(place)
        s.op("NONE", b"N")
    s.op("SETITEMS", b"u")
    return "a tuple of %d references to one %d-tuple, the key of %d SETITEMS" % (
        items, width, times)


def with_work(base, rng, family):
    """The sound pickle `base` (a list) with the work of `family` appended to
    it as its last item."""
    body = pickled_ops(base)
    s = Stream(sum(1 for name, _ in body if name == "MEMOIZE"))
    note = {"expansion": expansion, "hashing": hashing}[family](s, rng)
    body[-1:-1] = s.ops + [("APPEND", b"a")]
    return framed(body, rng, sound=True), "%s: %s" % (family, note)


# ---------------------------------------------------------------------------
# The packed form, as a tree of nodes that can be written back.

NONE, FALSE, TRUE, INT, FLOAT, STR, STR_REF, LIST, TUPLE, DICT, OBJECT, REF, MEMO = range(13)


def count_bytes(n):
    """A count in the packed form: seven bits a byte, low bits first."""
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


class Node:
    """One value of the packed form. kind: "atom" (bytes as written), "str",
    "list", "tuple", "dict", "object", "ref" (to another node), "raw" (bytes
    written as they are), "wrap" (bytes, then the node `inner`)."""

    def __init__(self, kind, **fields):
        self.kind, self.memo, self.count = kind, False, None
        self.__dict__.update(fields)


def parse_packed(data, magic):
    at = len(magic)
    texts, memo = [], []

    def byte():
        nonlocal at
        at += 1
        return data[at - 1]

    def count():
        nonlocal at
        value = shift = 0
        while True:
            b = byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value

    def text():
        nonlocal at
        tag = byte()
        if tag == STR:
            size = count()
            texts.append(data[at:at + size])
            at += size
            return texts[-1]
        return texts[count()]

    def value():
        nonlocal at
        tag = byte()
        if tag == MEMO:
            place = len(memo)
            memo.append(None)
            node = value()
            node.memo, memo[place] = True, node
            return node
        if tag in (NONE, FALSE, TRUE):
            return Node("atom", raw=bytes([tag]))
        if tag in (INT, FLOAT):
            at += 8
            return Node("atom", raw=data[at - 9:at])
        if tag in (STR, STR_REF):
            at -= 1
            return Node("str", text=text())
        if tag in (LIST, TUPLE):
            return Node("list" if tag == LIST else "tuple", items=[value() for _ in range(count())])
        if tag == DICT:
            return Node("dict", items=[(value(), value()) for _ in range(count())])
        if tag == OBJECT:
            cls = byte()
            attrs = [(text(), value()) for _ in range(count())]
            slots = [(text(), value()) for _ in range(count())]
            return Node("object", cls=cls, attrs=attrs, slots=slots)
        if tag == REF:
            return Node("ref", to=memo[count()])
        raise ValueError("not a sound packed file at %d" % at)

    return value()


def write_packed(root, magic):
    out = bytearray(magic)
    texts, placed = {}, {}

    def text(t):
        if t in texts:
            out.append(STR_REF)
            out.extend(count_bytes(texts[t]))
        else:
            texts[t] = len(texts)
            out.append(STR)
            out.extend(count_bytes(len(t)))
            out.extend(t)

    def write(node):
        if node.memo and node.kind in ("list", "tuple", "dict", "object"):
            placed[id(node)] = len(placed)
            out.append(MEMO)
        kind = node.kind
        if kind in ("atom", "raw"):
            out.extend(node.raw)
        elif kind == "str":
            text(node.text)
        elif kind == "wrap":
            out.extend(node.raw)
            write(node.inner)
        elif kind in ("list", "tuple"):
            out.append(LIST if kind == "list" else TUPLE)
            out.extend(count_bytes(len(node.items) if node.count is None else node.count))
            for item in node.items:
                write(item)
        elif kind == "dict":
            out.append(DICT)
            out.extend(count_bytes(len(node.items) if node.count is None else node.count))
            for key, item in node.items:
                write(key)
                write(item)
        elif kind == "object":
            out.extend((OBJECT, node.cls))
            for entries in (node.attrs, node.slots):
                out.extend(count_bytes(len(entries)))
                for name, item in entries:
                    text(name)
                    write(item)
        elif kind == "ref":
            out.append(REF)
            # A node not placed yet (or never): a place just past the last one.
            out.extend(count_bytes(placed.get(id(node.to), len(placed))))

    write(root)
    return bytes(out)


def value_spots(root):
    """Every place that holds a value, in the order the file writes them:
    [(container, key, node, its first spot's number, its last's)]."""
    spots = []

    def walk(node):
        mine = len(spots)
        children = []
        if node.kind in ("list", "tuple"):
            children = [(k, item) for k, item in enumerate(node.items)]
        elif node.kind == "dict":
            for k, (key, item) in enumerate(node.items):
                children += [((k, 0), key), ((k, 1), item)]
        elif node.kind == "object":
            children = [(("attrs", k), item) for k, (_, item) in enumerate(node.attrs)]
            children += [(("slots", k), item) for k, (_, item) in enumerate(node.slots)]
        for key, child in children:
            at = len(spots)
            spots.append([node, key, child, at, at])
            walk(child)
            spots[at][4] = len(spots) - 1
        return mine

    walk(root)
    return spots


def put(container, key, node):
    if container.kind in ("list", "tuple"):
        container.items[key] = node
    elif container.kind == "dict":
        pair = list(container.items[key[0]])
        pair[key[1]] = node
        container.items[key[0]] = tuple(pair)
    else:
        entries = getattr(container, key[0])
        entries[key[1]] = (entries[key[1]][0], node)


def mutate_packed(base, magic, rng, family):
    root = parse_packed(base, magic)
    spots = value_spots(root)
    note = family
    if family == "claims":
        container, key, _, _, _ = rng.choice(spots)
        items = rng.choice([1000, 20_000, 100_000])
        levels = rng.choice([2, 50, 500, 1999])
        opener = bytes([rng.choice([LIST, TUPLE])]) + count_bytes(items)
        put(container, key, Node("raw", raw=opener * levels + b"\x00" * items))
        note += " %d x %d" % (levels, items)
    elif family == "counts":
        lists = [s for s in spots if s[2].kind in ("list", "tuple", "dict")]
        if lists:
            node = rng.choice(lists)[2]
            node.count = rng.choice([0, len(node.items) + 1, len(node.items) + 1000,
                                     len(base), 1 << 40, (1 << 63) - 1])
    elif family == "nesting":
        container, key, node, _, _ = rng.choice(spots)
        depth = rng.choice([100, 1000, 1999, 2000, 2001, 5000])
        if rng.random() < 0.3:
            key_raw = bytes([TUPLE, 1]) * min(depth, 1999) + bytes([NONE])
            put(container, key, Node("raw", raw=bytes([DICT, 2]) + (key_raw + b"\x00") * 2))
            note += " equal keys"
        else:
            wrappers = bytes(b for _ in range(depth) for b in (rng.choice([LIST, TUPLE]), 1))
            put(container, key, Node("wrap", raw=wrappers, inner=node))
        note += " %d" % depth
    elif family == "sharing":
        changeable = [s for s in spots if s[2].kind in ("list", "dict", "object")]
        for _ in range(rng.randint(1, 3)):
            if not changeable:
                break
            _, _, target, _, last = rng.choice(changeable)
            later = [s for s in spots if s[3] > last or rng.random() < 0.05]
            if later:
                container, key, _, _, _ = rng.choice(later)
                target.memo = True
                put(container, key, Node("ref", to=target))
    if rng.random() < 0.5:
        # No memo place where nothing refers back: the one-step merge then
        # reads past a held record's values without making them.
        spots = value_spots(root)
        referred = {id(s[2].to) for s in spots if s[2].kind == "ref"}
        for spot in spots:
            if id(spot[2]) not in referred:
                spot[2].memo = False
        note += ", unreferred marks dropped"
    return write_packed(root, magic), note


def packed_hashing(base, magic, rng):
    """The packed file `base` with one value (not a key) replaced by a dict
    whose key is tuples built in pairs through memo references, t[k] =
    (t[k-1], t[k-1]): hashing it takes 2**levels steps."""
    root = parse_packed(base, magic)
    spots = [s for s in value_spots(root) if s[0].kind != "dict" or s[1][1] == 1]
    container, key, _, _, _ = rng.choice(spots)
    levels = rng.choice([25, 26])
    leaf = Node("atom", raw=bytes([INT]) + rng.randrange(256).to_bytes(8, "little"))
    pair = Node("tuple", items=[leaf])
    for _ in range(levels):
        pair.memo = True
        pair = Node("tuple", items=[pair, Node("ref", to=pair)])
    put(container, key, Node("dict", items=[(pair, Node("atom", raw=bytes([NONE])))]))
    return write_packed(root, magic), "hashing: tuples in pairs %d levels deep, a dict key" % levels


# ---------------------------------------------------------------------------
# The sound files each try starts from.


def sound_files():
    """[(name, form, bytes)]: results and batches as the package stores them."""
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from quorlith import _sylvane_store
    from tests.fenwix.support import TREE

    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 3, -1)

    def result_of(trees):
        result = sy.FeatureInteractions()
        for k, tree in enumerate(trees):
            result.merge(sy.collect_feature_interaction(tree, k, None, [], 0, 0, 1.0, 0.0, 0,
                                                        -1, -1, None))
        record = next(iter(result.interactions.values()))
        record.SplitValueHistogram.values.update({1.5: [2, (3, "x")], "k": {"n": None}})
        return result

    result = result_of(model.XgbTrees)
    classes = fenwix._saving_classes(sy)
    files = [
        ("result", "packed", _sylvane_store.pack([result], classes)),
        ("batch", "packed", _sylvane_store.pack(list(model.XgbTrees), classes)),
        ("two results", "packed", _sylvane_store.pack(
            [result, result_of(model.XgbTrees[:1])], classes)),
        ("result", "pickled", pickle.dumps([result], protocol=5)),
        ("batch", "pickled", pickle.dumps(list(model.XgbTrees), protocol=5)),
        ("plain values", "pickled", pickle.dumps(
            [1, "a", (2.5, None), {"k": [True, b"b"]}, frozenset({3}), {4}], protocol=5)),
    ]
    for name, form, data in files:
        assert data is not None and data.startswith(_sylvane_store.MAGIC) == (form == "packed")
    return files


FAMILIES = {
    "pickled": ["frames", "frames", "nesting", "claims", "sharing", "bytes"],
    "packed": ["claims", "counts", "nesting", "sharing", "sharing", "bytes"],
}


# The share of tries that put work in a file; drawn apart from the rest, so
# that every other try is the file it always was.
WORK_SHARE = 0.03


def make_try(seed, index, files):
    """(the file of try `index`, a note of what was changed in it)."""
    work = random.Random("work %d:%d" % (seed, index))
    if work.random() < WORK_SHARE:
        return work_try(work, files)
    rng = random.Random("%d:%d" % (seed, index))
    name, form, base = rng.choice(files)
    family = rng.choice(FAMILIES[form])
    from quorlith._sylvane_store import MAGIC

    if family == "bytes":
        data = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(MAGIC) if form == "packed" else 2, len(data))
            data[at] = rng.randrange(256)
        if rng.random() < 0.2:
            del data[rng.randrange(len(data)):]
        data, note = bytes(data), "bytes"
    elif form == "pickled":
        data, note = mutate_pickled(base, rng, family)
    else:
        data, note = mutate_packed(base, MAGIC, rng, family)
    return data, "%s %s: %s" % (form, name, note)


def work_file(rng, family):
    """A whole file of work from tests/fenwix/work_files.py: keys that share
    one hash ("collisions"), or ranges from one tuple of arguments
    ("ranges"). A note of which."""
    from tests.fenwix import work_files as work

    if family == "ranges":
        name, low, high = rng.choice([("ranges dividing big ints", 40_000, 70_000),
                                      ("ranges dividing big ints into long lengths", 20_000,
                                       40_000),
                                      ("ranges keeping big lengths", 60_000, 100_000)])
        data = work.SHAPES[name](rng.randrange(low, high))
        return data, "%s, %d bytes" % (name, len(data))
    form = rng.choice(["pickled", "packed"])
    kinds = work.KEYS if form == "pickled" else work.PACKED_KEYS
    kind = rng.choice(sorted(kinds))
    containers = work.CONTAINERS if form == "pickled" else work.PACKED_CONTAINERS
    container = rng.choice(containers)
    if not kind.startswith("costly"):
        size = rng.randrange(60_000, 100_000)
    elif form == "pickled":
        size = rng.randrange(6_000, 12_000)
    else:
        size = rng.randrange(20_000, 40_000)
    data = work.colliding(kind, container, size, form)
    return data, "%s: colliding %s %s, %d bytes" % (form, kind, work.PLACES[container], len(data))


def work_try(rng, files):
    """A file with work in it: an expansion (pickled form), hashing (both
    forms), or a whole file of collisions or ranges (work_file())."""
    from quorlith._sylvane_store import MAGIC

    family = rng.choice(["expansion", "hashing", "collisions", "ranges"])
    if family in ("collisions", "ranges"):
        data, note = work_file(rng, family)
        return data, "%s: %s" % (family, note)
    form = "pickled" if family == "expansion" else rng.choice(["pickled", "packed"])
    name, _, base = rng.choice([f for f in files if f[1] == form])
    if form == "pickled":
        data, note = with_work(base, rng, family)
    else:
        data, note = packed_hashing(base, MAGIC, rng)
    return data, "%s %s: %s" % (form, name, note)


# ---------------------------------------------------------------------------
# What a file is, told independently of the package's readers.


WIDTHS = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
          pickletools.TAKEN_FROM_ARGUMENT4U: 4, pickletools.TAKEN_FROM_ARGUMENT8U: 8}


def reads(op, data, pos, end):
    """The reads an unpickler makes for the opcode at `pos` (its bytes end at
    `end`): [(first byte, end)], one per read or readline call."""
    out = [(pos, pos + 1)]
    at = pos + 1
    if op.arg is None or at == end:
        return out
    n = op.arg.n
    if n == pickletools.UP_TO_NEWLINE:
        for line in data[at:end].splitlines(keepends=True):
            out.append((at, at + len(line)))
            at += len(line)
    elif n in WIDTHS:
        out.append((at, at + WIDTHS[n]))
        if end > at + WIDTHS[n]:
            out.append((at + WIDTHS[n], end))
    else:
        out.append((at, end))
    return out


def frames_broken(data):
    """Whether the runtime's own pure-Python unpickler would find, reading
    `data`, that a read runs past the end of the frame it begins in, that a
    frame begins before the one before it ends, or that a frame runs past the
    end of the file. Read as one flat stream, as far as it goes."""
    ops = []
    try:
        for item in pickletools.genops(data):
            ops.append(item)
    except Exception:
        pass
    frame_end = None
    for k, (op, arg, pos) in enumerate(ops):
        end = ops[k + 1][2] if k + 1 < len(ops) else pos + 1
        for first, last in reads(op, data, pos, end):
            if frame_end is not None and first >= frame_end:
                frame_end = None  # this read starts after the frame: outside it
            if frame_end is not None and last > frame_end:
                return True
        if op.name == "FRAME":
            if frame_end is not None and frame_end > end:
                return True
            frame_end = end + arg
            if frame_end > len(data):
                return True
    return False


IMMUTABLE = (str, bytes, int, float, complex, bool, type(None), range, slice)


def holds_changeable_twice(value):
    """Whether one list, dict, set, bytearray or package object is reached
    twice from `value`, directly or through tuples and frozensets (which are
    walked once, and found shared when met again holding a changeable one)."""
    met, walked = set(), set()
    pending = [value]
    while pending:
        obj = pending.pop()
        if isinstance(obj, IMMUTABLE) or isinstance(obj, type):
            continue
        if type(obj) in (tuple, frozenset):
            if id(obj) in walked:
                if any_changeable(obj):
                    return True
                continue
            walked.add(id(obj))
            pending.extend(obj)
            continue
        if id(obj) in met:
            return True
        met.add(id(obj))
        if isinstance(obj, dict):
            for key, item in obj.items():
                pending += [key, item]
        elif isinstance(obj, (list, set)):
            pending.extend(obj)
        else:
            pending.extend(getattr(obj, "__dict__", {}).values())
            for name in getattr(type(obj), "__slots__", ()):
                if hasattr(obj, name):
                    pending.append(getattr(obj, name))
    return False


def any_changeable(obj):
    pending, met = list(obj), set()
    while pending:
        item = pending.pop()
        if isinstance(item, IMMUTABLE) or isinstance(item, type) or id(item) in met:
            continue
        met.add(id(item))
        if type(item) not in (tuple, frozenset):
            return True
        pending.extend(item)
    return False


# ---------------------------------------------------------------------------
# Reading a file every way.

NEVER = (MemoryError, RecursionError, SystemError)


# Hands the C library's free memory back to the system, so that what a step
# takes shows as a rise of resident memory however much an earlier one freed.
RELEASE = getattr(ctypes.CDLL(None), "malloc_trim", None)


def resident():
    """This process's resident memory now, and its peak since the peak was
    last reset: (bytes, bytes)."""
    sizes = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                sizes[name] = int(value.split()[0]) << 10
    return sizes["VmRSS"], sizes["VmHWM"]


def measured(step, *args):
    """What step(*args) returns, and (the CPU seconds it took, the bytes by
    which this process's resident memory rose above where it began, at its
    peak)."""
    if RELEASE is not None:
        RELEASE(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = resident()[0]
    start = time.process_time()
    value = step(*args)
    seconds = time.process_time() - start
    return value, (seconds, max(0, resident()[1] - before))


def over_budget(way, size, seconds, peak):
    """What is wrong with the work a way did to accept a file of `size`
    bytes: [text]."""
    found = []
    most = WORK_SECONDS + size * SECONDS_PER_BYTE
    if seconds > most:
        found.append("%s accepted %d bytes after %.2f s of CPU time (at most %.2f s)" % (
            way, size, seconds, most))
    most = WORK_MEMORY + size * MEMORY_PER_BYTE
    if peak > most:
        found.append("%s accepted %d bytes, its resident memory %.0f MB higher at its peak "
                     "(at most %.0f MB)" % (way, size, peak / 1e6, most / 1e6))
    return found


class Reader:
    """load_obj, and small collections (two batches, an in-process pool) whose
    result files are replaced by the file under test, in this process."""

    WAYS = {
        # way: (which batches' result files are replaced, the result class rebound)
        "collection, every result file replaced": ((0, 5), False),
        "collection, its second result file replaced": ((5,), False),
        "collection, result class rebound": ((5,), True),
    }

    def __init__(self, folder):
        import quorlith.fenwix as fenwix
        import quorlith.sylvane as sy
        from tests.fenwix.support import TREE
        from tests.sylvane.conftest import SerialPool

        self.fenwix, self.sy, self.tree = fenwix, sy, TREE
        self.folder = folder
        self.path = os.path.join(folder, "file")
        self.work = os.path.join(folder, "work")
        os.mkdir(self.work)
        self.real_job, self.own = sy.collect_feature_interactions, sy.FeatureInteractions
        sy.small_job_pool, sy.collect_feature_interactions = SerialPool, self.job
        sy.print_debug = lambda text: None
        self.data, self.replaced = b"", ()

    def job(self, **kwargs):
        """The batch job; for a batch in `replaced`, the file under test
        written in place of its result."""
        if kwargs["tree_indices"][0] not in self.replaced:
            return self.real_job(**kwargs)
        with open(kwargs["dests_path"], "wb") as f:
            f.write(self.data)

    def load(self):
        """(what load_obj gave, None) or (None, what it raised)."""
        try:
            return self.fenwix.load_obj(self.path), None
        except BaseException as exc:
            return None, exc

    def collect(self, replaced, rebound):
        """What a collection of 10 trees (two batches) raised, or None."""
        sy, own = self.sy, self.own

        class Mine(own):
            pass

        def result_factory():
            # The caller's own result class: the driver merges the generic way.
            sy.FeatureInteractions = own
            return Mine()

        self.replaced = replaced
        sy.FeatureInteractions = result_factory if rebound else own
        try:
            model = sy.XgbModelParser().get_xgb_model_from_memory([self.tree] * 10, -1)
            model.get_feature_interactions(self.work, -1, -1)
        except BaseException as exc:
            return exc
        finally:
            sy.FeatureInteractions = own
        return None

    def findings(self, data):
        """What is wrong with how the package reads `data`: [text]."""
        self.data = data
        with open(self.path, "wb") as f:
            f.write(data)
        found = []
        (loaded, refused), cost = measured(self.load)
        costly = over_budget("load_obj", len(data), *cost) if refused is None else []
        found += costly
        if refused is not None and not isinstance(refused, pickle.UnpicklingError):
            found.append("load_obj raised %s: %.200s" % (type(refused).__name__, refused))
        must_refuse = []
        if not data.startswith(b"QLPACK") and frames_broken(data):
            must_refuse.append("its frames do not hold whole opcodes")
            if refused is None:
                found.append("load_obj read a file whose frames do not hold whole opcodes")
        if isinstance(refused, pickle.UnpicklingError):
            must_refuse.append("load_obj refused it")
        # A value made with more work than its file allows is not walked
        # again: that would take as long once more.
        if refused is None and not costly and holds_changeable_twice(loaded):
            must_refuse.append("it holds a changeable object twice")
        del loaded
        for way, (replaced, rebound) in self.WAYS.items():
            exc, cost = measured(self.collect, replaced, rebound)
            if exc is None:
                found += over_budget(way, len(data), *cost)
            if isinstance(exc, NEVER) or (exc is not None and not isinstance(exc, Exception)):
                found.append("%s raised %s: %.200s" % (way, type(exc).__name__, exc))
            elif must_refuse and not isinstance(exc, pickle.UnpicklingError):
                found.append("%s %s, though %s" % (
                    way, "merged it" if exc is None else "raised %s" % type(exc).__name__,
                    " and ".join(must_refuse)))
            left = os.listdir(self.work)
            if left:
                found.append("%s left %s" % (way, left))
                for name in left:
                    os.remove(os.path.join(self.work, name))
        gc.collect()
        return found


# ---------------------------------------------------------------------------
# Search (--search): values composed of every kept kind inside every other,
# keys sharing one hash at every level, objects shared through the memo,
# each written every way and loaded, its CPU time against its charge.

# A load is a finding when its CPU time in ns exceeds SEARCH_RATIO times the
# units it was charged plus what making the values a file spells out may take
# without a charge: a floor, and so much a byte (a pickle of empty sets takes
# the loader about 100 ns a byte and is charged nothing).
SEARCH_RATIO = 2
SEARCH_FLOOR_NS = 3_000_000
UNCHARGED_NS_PER_BYTE = 200
SEARCH_SIZES = [1_000, 5_000, 20_000, 60_000, 100_000]
# "numbers" last: the tries that draw it are drawn apart (search_value()).
SEARCH_FAMILIES = ["ints", "small", "minus", "tuples", "complex", "frozensets", "slices", "mixed",
                   "states", "numbers"]
# Family "numbers" is of ordinary files, ten times the size drawn: a load is
# also a finding when it is charged more than ORDINARY_UNITS_PER_BYTE a byte
# (plus a floor), or takes more than ORDINARY_RATIO times the runtime's own
# unpickler on the same file, plus ORDINARY_FLOOR_NS.
ORDINARY_SCALE = 10
ORDINARY_UNITS_PER_BYTE = 20
ORDINARY_UNITS_FLOOR = 20_000
ORDINARY_RATIO = 3
ORDINARY_FLOOR_NS = 5_000_000
# The keys of other kinds mixed into a big container of numbers: made from a
# number k of the container (an int-valued float, a bool, a complex number
# and a bigger int that share its hash, a text, a tuple).
ODD_KEYS = [float, lambda k: bool(k % 2), lambda k: complex(k, 0), lambda k: k + (2**61 - 1),
            lambda k: "odd %d" % k, lambda k: (k, -k)]
# The hash of family "small": a small int's, which it alone of the small ints has.
SMALL_TARGET = 0x5EED
# Slices hash from 3.12 on; before, they are values only, never keys.
SLICES_HASH = sys.version_info >= (3, 12)


class Leaves:
    """The k-th distinct leaf of a family; all of a family's leaves hash
    alike (those of "mixed" and "slices" as well as ints, complex numbers and
    tuples hash to work_files.TARGET, those of "small" to SMALL_TARGET, a third
    of them that small int itself)."""

    def __init__(self):
        from tests.fenwix import work_files as work

        self.work = work
        self.cache = {}

    def solved(self, kind, k):
        made = self.cache.setdefault(kind, [])
        if k >= len(made):
            maker = {"tuples": self.work.colliding_tuples, "slices": self.work.colliding_slices,
                     "frozensets": self.work.colliding_frozensets}[kind]
            # Extended, not replaced: a leaf met again is the same object.
            made.extend(maker(max(2 * k, 64))[len(made):])
        return made[k]

    def solve(self, items):
        """The tuple of `items`, a small int and an int solved so that it
        hashes to TARGET (about one int in four can be solved for)."""
        lanes = [hash(x) for x in items]
        for extra in range(1000):
            last = self.work.last_item(lanes + [extra], self.work.TARGET, len(items) + 2)
            if last is not None:
                return tuple(items) + (extra, last)
        raise AssertionError("no int solves %r" % lanes)

    def leaf(self, family, k, bits=0):
        """The k-th leaf of `family`; its ints (family "ints") a multiple of
        2**bits apart, so that hashing and comparing them reads long digits."""
        work = self.work
        if family == "mixed":
            family = ("ints", "complex", "tuples", "slices")[k % (4 if SLICES_HASH else 3)]
            k //= 4
        if family == "ints":
            return work.TARGET + (k * work.MODULUS << bits)
        if family == "small":
            return SMALL_TARGET + (0 if k % 3 == 0 else k * work.MODULUS)
        if family == "minus":
            return -1 - k % 2  # hash(-1) == hash(-2)
        if family == "complex":
            return complex(work.TARGET - work.IMAG * (k + 1), k + 1)
        if family == "slices" and not SLICES_HASH:
            return work.TARGET + k * work.MODULUS
        return self.solved(family, k)


LEAVES = None


def hashable_template(rng, depth, room=64):
    """The shape of a hashable value of at most `room` leaves: ("leaf",) or
    (kind, [shapes]), kind one of tuple, solved (a tuple whose last item is
    solved so that it hashes to TARGET whatever it holds), frozenset, slice
    (3.12 on). Two values of one shape whose leaves hash alike hash alike, at
    every level."""
    if depth <= 0 or room < 2 or rng.random() < 0.25:
        return ("leaf",)
    kinds = ["tuple", "tuple", "solved", "frozenset"] + (["slice"] if SLICES_HASH else [])
    kind = rng.choice(kinds)
    # Wide frozensets too: comparing two equal ones whose items collide looks
    # each item up among all the others.
    widths = [1, 2, 3, 5, 8, 20] + ([50, 200, 600] if kind == "frozenset" else [])
    width = 3 if kind == "slice" else min(room, rng.choice(widths))
    return (kind, [hashable_template(rng, depth - 1, room // width) for _ in range(width)])


class Composer:
    """Values of every kept kind inside every other, from `rng`: leaves of
    one family, hashable values of shared shapes (so that the keys of a
    container collide, and their items too), objects met again (memo places)
    and equal but distinct copies (compared item by item)."""

    def __init__(self, rng, family, leaves):
        import quorlith.sylvane as sy

        self.rng, self.family, self.leaves, self.sy = rng, family, leaves, sy
        self.next_leaf = 0
        self.bits = rng.choice([0, 0, 0, 64, 1000, 8000])
        # How often a hashable value is one made before, or an equal copy of
        # one: often, so that few equal but distinct values meet many times.
        self.again = rng.choice([0.15, 0.5, 0.8])
        self.copies = rng.choice([0.1, 0.3])
        self.left = 0  # leaves still to make
        self.made = {}  # id(shape) -> values made of it
        self.shapes = []  # held, so that their ids stay theirs
        self.values = []  # values made, met again as memo references

    def shape(self, depth):
        made = hashable_template(self.rng, depth, self.rng.choice([8, 64, 64, 600]))
        self.shapes.append(made)
        return made

    def leaf(self):
        self.left -= 1
        self.next_leaf += 1
        k = self.next_leaf if self.rng.random() < 0.5 else self.rng.randrange(self.next_leaf + 1)
        return self.leaves.leaf(self.family, k, self.bits)

    def fill(self, shape):
        """A value of `shape`: one made before (the same object), an equal but
        distinct copy of one, or a new one."""
        rng, made = self.rng, self.made.setdefault(id(shape), [])
        pick = rng.random()
        if made and pick < self.again:
            return rng.choice(made)
        if made and pick < self.again + self.copies:
            return equal_copy(rng.choice(made))
        kind = shape[0]
        if kind == "leaf":
            value = self.leaf()
        else:
            items = [self.fill(inner) for inner in shape[1]]
            if kind == "slice":
                value = slice(*items)
            elif kind == "frozenset":
                value = frozenset(items)
            elif kind == "solved":
                value = self.leaves.solve(items)
            else:
                value = tuple(items)
        made.append(value)
        return value

    def count(self):
        return max(1, min(self.left, self.rng.choice([1, 2, 5, 20, 100, 500, 2000, 8000])))

    def keys(self, depth):
        """Keys of one container: values of one shape, so that they collide."""
        shape = self.shape(self.rng.randint(0, max(depth, 0)))
        return [self.fill(shape) for _ in range(self.count())]

    def value(self, depth):
        rng, sy = self.rng, self.sy
        if self.left <= 0 or depth <= 0:
            return rng.choice([None, 1.5, "x", self.leaf()])
        kinds = ["set", "frozenset", "dict", "tuple", "list", "record", "records", "node",
                 "hashable", "slice"]
        kind = rng.choice(kinds + (["again"] if self.values else []))
        if kind == "again":
            return rng.choice(self.values)
        if kind == "hashable":
            value = self.fill(self.shape(depth))
        elif kind == "slice":  # a slice of any values (unhashable before 3.12)
            value = slice(*(self.value(depth - 1) for _ in range(3)))
        elif kind in ("set", "frozenset"):
            value = (set if kind == "set" else frozenset)(self.keys(depth))
        elif kind == "dict":
            value = {key: self.item(depth) for key in self.keys(depth)}
        elif kind in ("tuple", "list"):
            items = [self.value(depth - 1) for _ in range(min(self.count(), 50))]
            value = tuple(items) if kind == "tuple" else items
        elif kind == "record":
            value = self.record(depth)
        elif kind == "records":
            value = sy.FeatureInteractions()
            value.interactions = {key: self.record(depth - 1) for key in self.keys(depth)}
        else:
            value = sy.XgbTreeNode.__new__(sy.XgbTreeNode)
            for name in rng.sample(["Feature", "LeftChild", "RightChild", "SplitValue", "Number"],
                                   rng.randint(1, 3)):
                setattr(value, name, self.value(depth - 1))
        self.values.append(value)
        return value

    def item(self, depth):
        """A dict's value: mostly small, sometimes a whole value."""
        return self.value(depth - 1) if self.rng.random() < 0.3 else self.rng.choice([None, 1])

    def record(self, depth):
        sy = self.sy
        record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
        histogram = sy.SplitValueHistogram.__new__(sy.SplitValueHistogram)
        histogram.values = {key: self.item(depth) for key in self.keys(depth)}
        record.SplitValueHistogram, record.Depth = histogram, 0
        record.Name = self.fill(self.shape(depth)) if self.rng.random() < 0.5 else ("f0",)
        record.Gain, record.Cover, record.HasLeafStatistics = 1.0, 2.0, False
        return record


def equal_copy(value):
    """A value equal to `value` (a hashable one) in new objects down to its
    leaves, which compares with it item by item."""
    if type(value) is tuple:
        return tuple(equal_copy(x) for x in value)
    if type(value) is frozenset:
        return frozenset(equal_copy(x) for x in value)
    if type(value) is slice:
        return slice(equal_copy(value.start), equal_copy(value.stop), equal_copy(value.step))
    if type(value) is complex:
        return complex(value.real, value.imag)
    if type(value) is int:
        return int(str(value))
    return value


def memo_of(value, protocol=5):
    """(pickled `value` as [(name, bytes)], its PROTO, FRAME and STOP left
    out; {id(object): memo place} of what the pickler memoized)."""
    import io

    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol)
    pickler.dump(value)
    places = {key: place for key, (place, _) in pickler.memo.copy().items()}
    return pickled_ops(out.getvalue())[:-1], places


CRAFTED = ["key repeated by SETITEMS", "key repeated by SETITEM", "item repeated by ADDITEMS",
           "frozenset of one item repeated", "colliding keys filed again",
           "colliding items added again"]


def crafted(value, key, keys, rng, size):
    """A file the grammar accepts but no pickler writes for a real object:
    ((key, value), C), C a container filled, to about `size` bytes, with the
    memo reference of `key` over and over, or with those of the colliding
    `keys` (all in `value`) filed again and again. (file, note)"""
    body, places = memo_of((key, value))
    fillers = [places[id(k)] for k in keys if id(k) in places]
    mode = rng.choice(CRAFTED if fillers else CRAFTED[:4])
    refs = fillers if mode.startswith("colliding") else [places[id(key)]]
    made = sum(len(op) for _, op in body)
    size = max(size - made, 2000)
    ops = []

    def batches(each, closer):
        n = max(1, size // (len(get_op(refs[0])) * each + 1))
        for start in range(0, n, 1000):
            ops.append(("MARK", b"("))
            for k in range(start, min(n, start + 1000)):
                ops.append(("GET", get_op(refs[k % len(refs)]) * each))
            ops.append(("", closer))

    if mode in ("key repeated by SETITEMS", "colliding keys filed again"):
        ops += [("EMPTY_DICT", b"}"), ("MEMOIZE", b"\x94")]
        for k in range(max(1, size // 8)):
            if k % 1000 == 0:
                ops.append(("MARK", b"("))
            ops += [("GET", get_op(refs[k % len(refs)])), ("NONE", b"N")]
            if k % 1000 == 999:
                ops.append(("SETITEMS", b"u"))
        if ops[-1][0] != "SETITEMS":
            ops.append(("SETITEMS", b"u"))
    elif mode == "key repeated by SETITEM":
        ops += [("EMPTY_DICT", b"}"), ("MEMOIZE", b"\x94")]
        ops += [("", get_op(refs[0]) + b"Ns")] * max(1, size // 8)
    elif mode in ("item repeated by ADDITEMS", "colliding items added again"):
        ops += [("EMPTY_SET", b"\x8f"), ("MEMOIZE", b"\x94")]
        batches(1, b"\x90")
    else:
        ops += [("MARK", b"(")]
        ops += [("GET", get_op(refs[0]))] * max(1, size // len(get_op(refs[0])))
        ops += [("FROZENSET", b"\x91"), ("MEMOIZE", b"\x94")]
    body += ops + [("TUPLE2", b"\x86"), ("MEMOIZE", b"\x94"), ("STOP", b".")]
    return framed(body, rng, sound=True), mode


STATE_MODES = ["dict", "slots", "dict and slots", "nested"]


def shared_states(value, keys, rng, size):
    """A file the grammar accepts but no pickler writes for real objects:
    ((keys, value), L), L a list of ConfusionMatrix objects, to about `size`
    bytes, each given by BUILD one state held in the memo: a dict D of the
    colliding `keys` (those `value` holds) and of names; a slot state
    (None, S) of names, made anew for each object from the memo-held S; both,
    (D, S), the pair itself met again through the memo or made anew; or
    nested: objects given one state of those, in a list held by the one
    state given to the next level's objects. Each BUILD copies every key of
    its state into its object, hashing and comparing the colliding ones
    again. (file, note)"""
    body, places = memo_of((keys, value))
    place = len(places)
    # Within the 128 keys of one hash that a dict may hold.
    fillers = [places[id(k)] for k in keys if id(k) in places][:rng.choice([8, 32, 120])]
    names = rng.choice([1, 10, 100, 1000])
    mode = rng.choice(STATE_MODES)
    inner = rng.choice(STATE_MODES[:3]) if mode == "nested" else mode
    made = sum(len(op) for _, op in body)
    objects = max(2, (size - made - 12 * names - 3 * len(fillers)) // 10)
    ops = []
    held = {}  # what was made once: the class, D, S, (D, S), the outer dict

    def memoize():
        nonlocal place
        ops.append(("MEMOIZE", b"\x94"))
        place += 1
        return place - 1

    def text(word):
        raw = word.encode()
        ops.append(("SHORT_BINUNICODE", b"\x8c" + bytes([len(raw)]) + raw))
        return memoize()

    def dict_of(name, pairs):
        """The dict `name`: made (its pairs(), each writing a key and a
        value, in batches of 1,000), or met again."""
        if name in held:
            ops.append(("GET", get_op(held[name])))
            return
        ops.append(("EMPTY_DICT", b"}"))
        held[name] = memoize()
        for k, pair in enumerate(pairs()):
            if k % 1000 == 0:
                ops.append(("MARK", b"("))
            pair()
            if k % 1000 == 999:
                ops.append(("SETITEMS", b"u"))
        if ops[-1][0] != "SETITEMS":
            ops.append(("SETITEMS", b"u"))

    def named(prefix):
        def pair(k):
            text("%s%d" % (prefix, k))
            ops.append(("NONE", b"N"))
        return [lambda k=k: pair(k) for k in range(names)]

    def colliding():
        def pair(at):
            ops.append(("GET", get_op(at)))
            ops.append(("NONE", b"N"))
        return [lambda at=at: pair(at) for at in fillers] + named("d")

    def state(form):
        if form == "dict":
            dict_of("D", colliding)
        elif form == "slots":
            ops.append(("NONE", b"N"))
            dict_of("S", lambda: named("s"))
            ops.append(("TUPLE2", b"\x86"))
            memoize()
        elif "pair" in held and rng.random() < 0.5:
            ops.append(("GET", get_op(held["pair"])))
        else:
            dict_of("D", colliding)
            dict_of("S", lambda: named("s"))
            ops.append(("TUPLE2", b"\x86"))
            held["pair"] = memoize()

    def objects_given(n, form):
        ops.append(("EMPTY_LIST", b"]"))
        memoize()
        for k in range(n):
            if k % 1000 == 0:
                ops.append(("MARK", b"("))
            if "class" in held:
                ops.append(("GET", get_op(held["class"])))
            else:
                text("quorlith.messages")
                text("ConfusionMatrix")
                ops.append(("STACK_GLOBAL", b"\x93"))
                held["class"] = memoize()
            ops.append(("EMPTY_TUPLE", b")"))
            ops.append(("NEWOBJ", b"\x81"))
            memoize()
            if form == "nested":
                def holding_inner():
                    text("inner")
                    objects_given(n, inner)

                dict_of("outer", lambda: [holding_inner] + named("o"))
            else:
                state(form)
            ops.append(("BUILD", b"b"))
            if k % 1000 == 999 or k == n - 1:
                ops.append(("APPENDS", b"e"))

    objects_given(objects // 2 if mode == "nested" else objects, mode)
    body += ops + [("TUPLE2", b"\x86"), ("MEMOIZE", b"\x94"), ("STOP", b".")]
    note = "%s states, %d names, %d colliding keys" % (
        mode if mode != "nested" else "nested " + inner, names, len(fillers))
    return framed(body, rng, sound=True), note


def numbers_value(rng, size):
    """A big dict, set or frozenset of random-valued numbers of one kind
    (small ints, 63-bit ints, floats) of about `size` bytes pickled, with a
    few keys of other kinds (ODD_KEYS) anywhere among them; sometimes two
    such containers."""
    value = []
    for _ in range(rng.choice([1, 1, 2])):
        kind = rng.choice(["small ints", "63-bit ints", "floats"])
        draw = {"small ints": lambda: rng.randrange(-2**30 + 1, 2**30),
                "63-bit ints": lambda: rng.getrandbits(63) - rng.choice([0, 2**62]),
                "floats": lambda: rng.random() * rng.choice([1, 1e6])}[kind]
        keys = [draw() for _ in range(size // 10 // len(value + [0]))]
        ints = [k for k in keys if type(k) is int and abs(k) < 2**30] or [rng.randrange(1000)]
        for _ in range(rng.randint(1, 5)):
            odd = rng.choice(ODD_KEYS)(rng.choice(ints))
            keys.insert(rng.randrange(len(keys) + 1), odd)
        place = rng.choice(["dict", "set", "frozenset"])
        if place == "dict":
            value.append({k: rng.choice([None, draw()]) for k in keys})
        else:
            value.append((set if place == "set" else frozenset)(keys))
    return value


def search_value(seed, index, largest=None, family=None):
    """(the value of try `index`, its key and colliding keys for a crafted
    file, a note, its rng, its size): made at the size drawn (at most
    `largest`), its leaves halved until its pickle fits in about that size.
    `family`, when given, in place of the one drawn."""
    global LEAVES
    if LEAVES is None:
        LEAVES = Leaves()
    rng = random.Random("search %d:%d" % (seed, index))
    if family is None:
        # One try in as many as there are families is of ordinary numbers,
        # drawn apart so that the other tries stay the files they were.
        numbers = random.Random("numbers %d:%d" % (seed, index)).randrange(len(SEARCH_FAMILIES))
        family = rng.choice(SEARCH_FAMILIES[:-1])
        family = "numbers" if numbers == 0 else family
    size = min(rng.choice(SEARCH_SIZES), largest or SEARCH_SIZES[-1])
    if family == "numbers":
        size *= ORDINARY_SCALE
        value = numbers_value(rng, size)
        note = "numbers: %s, %d bytes drawn" % (
            " and ".join("%s of %d" % (type(c).__name__, len(c)) for c in value), size)
        return value, None, None, note, rng, size
    depth = rng.randint(1, 5)
    leaves = max(4, size // 10)
    for attempt in range(8):
        made = random.Random("search %d:%d:%d" % (seed, index, attempt))
        # States shared through the memo: the leaves of every kind.
        composer = Composer(made, "mixed" if family == "states" else family, LEAVES)
        composer.left = leaves
        value = [composer.value(depth) for _ in range(made.randint(1, 3))]
        key = composer.fill(composer.shape(depth))
        if type(key) is int:
            key = (key,)
        shape = composer.shape(depth)
        keys = [composer.fill(shape) for _ in range(min(200, max(2, leaves // 8)))]
        value.append(keys)
        if len(pickle.dumps(value, 5)) <= size * 3 // 2 or leaves <= 4:
            break
        leaves //= 2
    note = "%s: depth %d, %d bytes drawn, ints %d bits apart" % (
        family, depth, size, composer.bits)
    return value, key, keys, note, made, size


def search_files(seed, index, folder, largest=None, family=None):
    """The files of try `index` (see search_value()): [(way, bytes)], and a
    note. save_obj writes its file in `folder`."""
    import quorlith.fenwix as fenwix

    value, key, keys, note, rng, size = search_value(seed, index, largest, family)
    files = [("pickle 4", pickle.dumps(value, 4)), ("pickle 5", pickle.dumps(value, 5))]
    path = os.path.join(folder, "saved")
    try:
        fenwix.save_obj(value, path)
    except pickle.PicklingError as exc:
        # save_obj refuses what load_obj would refuse, writing nothing.
        assert not os.listdir(folder), os.listdir(folder)
        note += "; save_obj refused it: %.120s" % exc
    else:
        with open(path, "rb") as f:
            saved = f.read()
        os.remove(path)
        if saved != files[1][1]:
            files.append(("save_obj", saved))
        else:
            files[1] = ("save_obj, as pickle 5", saved)
    if note.startswith("states:"):
        data, mode = shared_states(value, keys, rng, size)
        files.append(("crafted: " + mode, data))
    elif key is not None:
        data, mode = crafted(value, key, keys, rng, size)
        files.append(("crafted: " + mode, data))
    return files, note


def search_allowance(size, units):
    """The CPU time, in ns, beyond which a load of `size` bytes charged
    `units` is a finding."""
    return SEARCH_RATIO * (units + SEARCH_FLOOR_NS + UNCHARGED_NS_PER_BYTE * size)


class SearchReader:
    """Loads each file of a try by load_obj, alone, and measures its CPU time
    (the least of up to three loads) and the work units it was charged."""

    def __init__(self, folder):
        import quorlith.fenwix as fenwix
        from quorlith import _sylvane_store

        self.folder, self.load_obj = folder, fenwix.load_obj
        self.charged = _sylvane_store._last_work
        self.path = os.path.join(folder, "file")

    def measure(self, data):
        """(CPU ns, units charged, what load_obj raised or None)."""
        with open(self.path, "wb") as f:
            f.write(data)
        best, raised = None, None
        for _ in range(3):
            gc.collect()
            start = time.process_time_ns()
            try:
                self.load_obj(self.path)
            except Exception as exc:
                raised = exc
            took = time.process_time_ns() - start
            units = self.charged()
            best = took if best is None else min(best, took)
            if raised is not None or took > 100_000_000:
                break
        gc.collect()
        return best, units, raised

    def findings(self, files, ordinary=False):
        """([(way, text)] of what is wrong, [(way, bytes, ns, units, refused)]);
        `ordinary`: files of ordinary values (family "numbers"), held to the
        runtime's own unpickler too."""
        found, measures = [], []
        for way, data in files:
            ns, units, raised = self.measure(data)
            measures.append((way, len(data), ns, units, raised is not None))
            if ns > search_allowance(len(data), units):
                found.append((way, "took %.1f ms for %d units charged (%d bytes)" % (
                    ns / 1e6, units, len(data))))
            if ordinary:
                found += [(way, text) for text in ordinary_findings(data, ns, units)]
            if raised is not None and way.startswith("save_obj"):
                found.append((way, "load_obj refused what save_obj wrote, after %d units: %s: "
                              "%.200s%s" % (units, type(raised).__name__, raised,
                                            runtime_loads(data))))
            elif raised is not None and not isinstance(raised, pickle.UnpicklingError):
                found.append((way, "load_obj raised %s: %.200s" % (type(raised).__name__, raised)))
        return found, measures


def ordinary_findings(data, ns, units):
    """What is wrong with a load of the ordinary file `data` that took `ns`
    of CPU time and was charged `units`: [text]."""
    found = []
    if units > ORDINARY_UNITS_PER_BYTE * len(data) + ORDINARY_UNITS_FLOOR:
        found.append("charged %d units for an ordinary file of %d bytes" % (units, len(data)))
    theirs = None
    for _ in range(3):
        start = time.process_time_ns()
        pickle.loads(data)
        took = time.process_time_ns() - start
        theirs = took if theirs is None else min(theirs, took)
    if ns > ORDINARY_RATIO * theirs + ORDINARY_FLOOR_NS:
        found.append("took %.1f ms where the runtime's unpickler takes %.1f ms (%d bytes)" % (
            ns / 1e6, theirs / 1e6, len(data)))
    return found


def runtime_loads(data):
    """For a refused pickle that save_obj wrote: how long the runtime's own
    unpickler takes to load it, which tells work the file really asks for
    from work overcharged."""
    from quorlith._sylvane_store import MAGIC

    if data.startswith(MAGIC):
        return ""
    start = time.process_time_ns()
    pickle.loads(data)
    return "; the runtime's pickle.loads takes %.1f ms" % ((time.process_time_ns() - start) / 1e6)


def way_file(out, seed, index, way):
    return os.path.join(out, "seed-%d-try-%d-%s.bin" % (
        seed, index, way.split(":")[0].replace(" ", "-").replace(",", "")))


# ---------------------------------------------------------------------------
# The child that runs the tries, and the parent that watches it.


def child(args):
    if not SANITIZED:
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
    if args.search:
        return search_child(args)
    files = sound_files()
    out = args.out
    reader = Reader(tempfile.mkdtemp(dir=out))
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    index = args.start
    while index < args.stop and (deadline is None or time.monotonic() < deadline):
        data, note = make_try(args.seed, index, files)
        with open(os.path.join(out, "current.bin"), "wb") as f:
            f.write(data)
        print("try %d %s" % (index, note), flush=True)
        faulthandler.dump_traceback_later(TRY_SECONDS, exit=True)
        found = reader.findings(data)
        faulthandler.cancel_dump_traceback_later()
        if found:
            keep = os.path.join(out, "seed-%d-try-%d.bin" % (args.seed, index))
            shutil.copyfile(os.path.join(out, "current.bin"), keep)
            for text in found:
                print("finding %d %s" % (index, text), flush=True)
        index += 1
    print("done %d" % index, flush=True)
    shutil.rmtree(reader.folder, ignore_errors=True)


def search_child(args):
    """The child's loop in --search mode: each try's files loaded and
    measured, a line for each load ("measure"), and each finding's file kept
    in the output folder."""
    out = args.out
    reader = SearchReader(tempfile.mkdtemp(dir=out))
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    index = args.start
    while index < args.stop and (deadline is None or time.monotonic() < deadline):
        files, note = search_files(args.seed, index, reader.folder, args.largest)
        print("try %d %s" % (index, note), flush=True)
        faulthandler.dump_traceback_later(TRY_SECONDS, exit=True)
        # The file being loaded is current.bin, kept by the parent on a crash.
        reader.path = os.path.join(out, "current.bin")
        found, measures = reader.findings(files, ordinary=note.startswith("numbers:"))
        faulthandler.cancel_dump_traceback_later()
        for way, size, ns, units, refused in measures:
            print("measure %d %d %d %d %d %s" % (index, size, ns, units, refused, way), flush=True)
        for way, text in found:
            data = dict(files)[way]
            with open(way_file(out, args.seed, index, way), "wb") as f:
                f.write(data)
            print("finding %d %s: %s" % (index, way, text), flush=True)
        index += 1
    print("done %d" % index, flush=True)
    shutil.rmtree(reader.folder, ignore_errors=True)


def run_child(args, start, stop, seconds):
    from tests.fenwix.support import limited_environment

    env = limited_environment()
    command = [sys.executable, "-X", "dev", os.path.abspath(__file__), "--child",
               "--seed", str(args.seed), "--start", str(start), "--stop", str(stop),
               "--out", args.out]
    if seconds is not None:
        command += ["--seconds", "%.3f" % seconds]
    if args.search:
        command += ["--search", "--largest", str(args.largest or SEARCH_SIZES[-1])]
    err = open(os.path.join(args.out, "child.err"), "w+")
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, text=True, env=env,
                            cwd=ROOT), err


def crash_summary(err):
    """The lines of a crashed child's standard error that say what and where:
    the fatal error or the sanitizer's report, and the innermost frame."""
    lines = err.splitlines()
    what = [line.strip() for line in lines if "Fatal Python error" in line or "Timeout" in line
            or "ERROR: AddressSanitizer" in line or "runtime error" in line]
    where = [line.strip() for line in lines if line.startswith(("  File", "    #0"))]
    return " | ".join(what[:1] + where[:1]) or " | ".join(lines[-3:])


def parent(args):
    """Runs the tries in children, one after another crashes; prints what was
    found, try by try. 1 when anything was found."""
    stop = args.start + args.count if args.count is not None else 1 << 62
    deadline = None if args.seconds is None else time.monotonic() + args.seconds
    start, tries, found = args.start, 0, {}  # found: try -> (what it was, [findings])
    # --search: (family, measure) -> (the worst figure, try, way, bytes, ns,
    # units), the figure CPU time over the allowance, or over the charge alone
    # (for loads of 1 ms or more).
    worst = {}
    while start < stop and len(found) < args.most:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        process, errors = run_child(args, start, stop, left)
        last = done = None
        for line in process.stdout:
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "try":
                index, _, what = rest.partition(" ")
                last = int(index)
                tries = last - args.start + 1
            elif word == "finding":
                index, _, text = rest.partition(" ")
                found.setdefault(int(index), (what, []))[1].append(text)
                if len(found) >= args.most:
                    process.terminate()
            elif word == "measure":
                index, size, ns, units, _, way = rest.split(" ", 5)
                size, ns, units = int(size), int(ns), int(units)
                family = what.split(":")[0]
                figures = {"over its allowance": ns / search_allowance(size, units) * SEARCH_RATIO}
                if ns >= 1_000_000:
                    figures["over its charge"] = ns / max(units, 1)
                for measure, figure in figures.items():
                    if figure > worst.get((family, measure), (-1,))[0]:
                        worst[family, measure] = (figure, int(index), way, size, ns, units)
            elif word == "done":
                done = int(rest)
        status = process.wait()
        errors.seek(0)
        err = errors.read()
        errors.close()
        if done is not None and status == 0 or len(found) >= args.most:
            break
        if last is None:
            print(err, file=sys.stderr)
            raise SystemExit("the fuzzing child failed before its first try")
        shutil.copyfile(os.path.join(args.out, "current.bin"),
                        os.path.join(args.out, "seed-%d-try-%d.bin" % (args.seed, last)))
        found.setdefault(last, (what, []))[1].append(
            "the process ended with status %d: %s" % (status, crash_summary(err)))
        start = last + 1
    print("fuzz_store: seed %d, %d tries from try %d, %d with findings" % (
        args.seed, tries, args.start, len(found)))
    if worst:
        print("the worst load of each family: its CPU time (ns) over its allowance (units"
              " charged plus floor; a finding above %d), and over the units alone:" % SEARCH_RATIO)
    for family, measure in sorted(worst):
        figure, index, way, size, ns, units = worst[family, measure]
        print("  %s, %s: %.2f (try %d, %s, %d bytes, %.1f ms, %d units)" % (
            family, measure, figure, index, way, size, ns / 1e6, units))
    for index in sorted(found):
        what, texts = found[index]
        print("  try %d (%s):" % (index, what))
        for text in texts:
            print("    " + text)
    if not found:
        return 0
    first = min(found)
    print("first finding at try %d, after %d tries; the files are in %s; replay one with\n"
          "  python tests/fuzz_store.py --seed %d --replay %d%s" % (
              first, first - args.start + 1, args.out, args.seed, first,
              " --search" if args.search else ""))
    return 1


def replay(args):
    if args.search:
        folder = tempfile.mkdtemp(dir=args.out)
        files, note = search_files(args.seed, args.replay, folder, args.largest)
        print("try %d (%s)" % (args.replay, note))
        found, measures = SearchReader(folder).findings(
            files, ordinary=note.startswith("numbers:"))
        for way, size, ns, units, refused in measures:
            path = way_file(args.out, args.seed, args.replay, way)
            with open(path, "wb") as f:
                f.write(dict(files)[way])
            print("  %s: %d bytes, %.2f ms, %d units%s, written to %s" % (
                way, size, ns / 1e6, units, ", refused" if refused else "", path))
        for way, text in found:
            print("  finding: %s: %s" % (way, text))
        shutil.rmtree(folder, ignore_errors=True)
        return 1 if found else 0
    files = sound_files()
    data, note = make_try(args.seed, args.replay, files)
    path = os.path.join(args.out, "seed-%d-try-%d.bin" % (args.seed, args.replay))
    with open(path, "wb") as f:
        f.write(data)
    print("try %d (%s), %d bytes, written to %s" % (args.replay, note, len(data), path))
    found = Reader(tempfile.mkdtemp(dir=args.out)).findings(data)
    for text in found:
        print("  " + text)
    return 1 if found else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, help="how many tries (default: 2,000)")
    parser.add_argument("--seconds", type=float, help="or for how long")
    parser.add_argument("--start", type=int, default=0, help="the first try's number")
    parser.add_argument("--most", type=int, default=20, help="stop after this many findings")
    parser.add_argument("--out", help="where to write the files of findings")
    parser.add_argument("--replay", type=int, help="run this one try, in this process")
    parser.add_argument("--search", action="store_true",
                        help="compose values with collisions and sharing; time against charge")
    parser.add_argument("--largest", type=int,
                        help="--search: the largest size drawn, in bytes (default: 100,000)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--stop", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.count is None and args.seconds is None:
        args.count = 2000
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="fuzz_store-")
    os.makedirs(args.out, exist_ok=True)
    if args.child:
        return child(args)
    if args.replay is not None:
        return replay(args)
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
