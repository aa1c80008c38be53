"""What the store's reader tests share: stored files assembled opcode by
opcode, in the layout the runtime's pickler gives protocol 5 (frames, a memo
place for each text, class, container and object it may meet again), a few
pieces of the packed form, and the check that a loaded value is the one that
was saved, shared objects and cycles included."""

import math
import pickle
import subprocess
import sys
import textwrap

from quorlith import _sylvane_store
from quorlith.fenwix import _store
from tests.fuzz_store import count_bytes

from .support import limited_environment

FRAME_TARGET = 64 * 1024  # the pickler ends a frame once it holds this much


def load_pickle(data, unshared=False):
    """What the store's loader makes of the pickle `data`, read from memory
    with the store's own class rules."""
    return _sylvane_store.load_pickle(data, pickle.UnpicklingError, unshared,
                                      _store._allowed_class, _store._extension_name)


# Reads each row of the table `table` of the module `module` (name: (data,
# refusal[, read])) by `read(data)`, by default the loader with the store's
# own class rules, printing one line a row: its name, a tab, and what came of
# it ("same": loaded as the runtime's unpickler loads it, for a row that
# expects no refusal).
READ_ROWS = """
    import importlib, pickle, sys
    from tests.fenwix.store_files import load_pickle

    table = getattr(importlib.import_module(sys.argv[1]), sys.argv[2])
    for name, (data, refusal, *read) in table.items():
        try:
            loaded = (read[0] if read else load_pickle)(data)
            seen = ("read" if refusal is not None else
                    "same" if pickle.dumps(loaded) == pickle.dumps(pickle.loads(data)) else "other")
        except pickle.UnpicklingError as exc:
            seen = "refused: %s" % exc
        except Exception as exc:
            seen = "%s: %s" % (type(exc).__name__, exc)
        print("%s\t%s" % (name, " ".join(seen.split())), flush=True)
"""


def read_rows_alone(module, table):
    """({row name: what came of it}, the process's errors) for the rows of
    `table` in `module`, all read in one process of their own (`-X dev`,
    under the address-space limit): a row that crashes it fails, with the
    rows after it."""
    from .test_fenwix_faults import LIMITED, ROOT
    done = subprocess.run([sys.executable, "-X", "dev", "-c", LIMITED + textwrap.dedent(READ_ROWS),
                           module, table], cwd=ROOT, capture_output=True, text=True, timeout=300,
                          env=limited_environment())
    return dict(line.split("\t", 1) for line in done.stdout.splitlines()), done.stderr


def assert_row(read, name, refusal):
    """The row `name` of what read_rows_alone() gave loaded as the runtime's
    unpickler loads it (`refusal` None), or was refused with a text that
    holds `refusal`."""
    seen, errors = read
    assert name in seen, "the reading process ended before this row:\n" + errors[-4000:]
    if refusal is None:
        assert seen[name] == "same"
    else:
        assert seen[name].startswith("refused: ") and refusal in seen[name], seen[name]


class Pickle:
    """A pickle written piece by piece. Memo places are numbered as MEMOIZE
    gives them; each call adds whole opcodes, so a frame may end after any."""

    def __init__(self):
        self.pieces = []
        self.places = 0

    def add(self, *ops):
        self.pieces.extend(ops)

    def memoize(self):
        """MEMOIZE: the place it gives the top of the stack."""
        self.pieces.append(b"\x94")
        self.places += 1
        return self.places - 1

    def get(self, place):
        self.pieces.append(b"h" + bytes([place]) if place < 256
                           else b"j" + place.to_bytes(4, "little"))

    def text(self, text):
        raw = text.encode("utf-8", "surrogatepass")
        self.pieces.append(b"\x8c" + bytes([len(raw)]) + raw if len(raw) < 256
                           else b"X" + len(raw).to_bytes(4, "little") + raw)
        return self.memoize()

    def cls(self, module, name):
        """A class or function by STACK_GLOBAL: its memo place."""
        self.text(module)
        self.text(name)
        self.pieces.append(b"\x93")
        return self.memoize()

    def data(self):
        """PROTO 5, then the pieces in frames of about FRAME_TARGET bytes,
        STOP inside the last one; like the pickler, a frame of fewer than 4
        bytes gets no header."""
        out, frame, size = [b"\x80\x05"], [], 0
        for piece in self.pieces + [b"."]:
            frame.append(piece)
            size += len(piece)
            if size >= FRAME_TARGET or piece == b".":
                if size >= 4:
                    out.append(b"\x95" + size.to_bytes(8, "little"))
                out.extend(frame)
                frame, size = [], 0
        return b"".join(out)


def slice_chain(p, levels, inner, slices=None):
    """slice(None, slice(None, ... slice(None, X, None) ..., None), None),
    `levels` deep, as the pickler writes it: each slice's class (the first
    time by name, then from its memo place `slices`), then its arguments as a
    memoized triple, REDUCE and its memo place. `inner(p)` adds the opcodes
    that push X. Returns the class's memo place."""
    for _ in range(levels):
        if slices is None:
            slices = p.cls("builtins", "slice")
        else:
            p.get(slices)
        p.add(b"N")
    inner(p)
    for _ in range(levels):
        p.add(b"N\x87")
        p.memoize()
        p.add(b"R")
        p.memoize()
    return slices


# ---------------------------------------------------------------------------
# The packed form (src/quorlith/_sylvane_store/format.hpp).

NONE, INT, FLOAT, STR, LIST, TUPLE, DICT, OBJECT, REF, MEMO = (
    bytes([tag]) for tag in (0, 3, 4, 5, 7, 8, 9, 10, 11, 12))


def packed_text(text):
    raw = text.encode()
    return STR + count_bytes(len(raw)) + raw


def packed_doubling(levels, first_place):
    """t[k] = (t[k-1], t[k-1]) for k up to `levels`, t[1] = (None, None), as
    the packed writer lays shared tuples out: t[levels] first, each tuple
    given a memo place before its items and met again through it. The places
    begin at `first_place`."""
    def tuple_at(k):
        if k == 1:
            return MEMO + TUPLE + b"\x02" + NONE + NONE
        return (MEMO + TUPLE + b"\x02" + tuple_at(k - 1)
                + REF + count_bytes(first_place + levels - k + 1))  # t[k - 1]'s place

    return tuple_at(levels)


# ---------------------------------------------------------------------------
# A loaded value against the one saved.

def same_atom(a, b):
    if isinstance(a, float):
        return math.isnan(a) and math.isnan(b) or (a == b and math.copysign(1, a)
                                                   == math.copysign(1, b))
    if isinstance(a, complex):
        return same_atom(a.real, b.real) and same_atom(a.imag, b.imag)
    if isinstance(a, slice):
        return all(same_atom(x, y) for x, y in [(a.start, b.start), (a.stop, b.stop),
                                                (a.step, b.step)])
    if isinstance(a, type):
        return a is b
    return a == b


ATOMS = (type(None), bool, int, float, complex, str, bytes, range, slice, type)


def assert_same(saved, loaded):
    """`loaded` is `saved` rebuilt: the same types and values, and the same
    objects shared, each where `saved` shares it (cycles included)."""
    pairs, back = {}, {}

    def walk(a, b, where):
        assert type(a) is type(b), "%s: %s loaded as %s" % (where, type(a), type(b))
        if isinstance(a, ATOMS):
            assert same_atom(a, b), "%s: %r loaded as %r" % (where, a, b)
            return
        if a or type(a) not in (tuple, frozenset):  # empty ones may be one object
            if id(a) in pairs:
                assert pairs[id(a)] is b, "%s: a shared object loaded as two" % where
                return
            assert id(b) not in back, "%s: two objects loaded as one" % where
            pairs[id(a)], back[id(b)] = b, a
        if isinstance(a, (list, tuple)):
            assert len(a) == len(b), "%s: %d items loaded as %d" % (where, len(a), len(b))
            for k, (x, y) in enumerate(zip(a, b)):
                walk(x, y, "%s[%d]" % (where, k))
        elif isinstance(a, dict):
            assert len(a) == len(b), where
            for k, ((ka, va), (kb, vb)) in enumerate(zip(a.items(), b.items())):
                walk(ka, kb, "%s key %d" % (where, k))
                walk(va, vb, "%s[%r]" % (where, ka))
        elif isinstance(a, (set, frozenset)):
            plain = [x for x in a if isinstance(x, ATOMS)]
            others = [x for x in a if not isinstance(x, ATOMS)]
            assert set(plain) == {x for x in b if isinstance(x, ATOMS)}, where
            rest = [x for x in b if not isinstance(x, ATOMS)]
            assert len(others) <= 1 and len(rest) == len(others), where
            for x, y in zip(others, rest):
                walk(x, y, "%s item" % where)
        elif isinstance(a, bytearray):
            assert a == b, where
        else:
            assert hasattr(a, "__dict__") == hasattr(b, "__dict__"), where
            if hasattr(a, "__dict__"):
                walk(a.__dict__, b.__dict__, where + ".__dict__")
            for name in getattr(type(a), "__slots__", ()):
                assert hasattr(a, name) == hasattr(b, name), "%s.%s" % (where, name)
                if hasattr(a, name):
                    walk(getattr(a, name), getattr(b, name), "%s.%s" % (where, name))

    walk(saved, loaded, "value")
