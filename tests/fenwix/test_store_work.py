"""Files of 100 KB or less that ask the runtime for far more work than their
size (tests/fenwix/work_files.py: keys whose hashes collide, plain and
costly to compare; frozensets of one hash compared item by item; keys
sharing a tuple of items slow to hash; ranges dividing big ints or keeping
big lengths; a run of one opcode a reader keeps; nesting through references
to siblings) are
refused with pickle.UnpicklingError or load, through load_obj and through
every way a collection merges a job's result file. Each file is read in a
process of its own (`-X dev`) under a CPU-time limit and an address-space
limit of 100 MB above what the process took before reading: a crash, a limit
hit, MemoryError or any other error fails its case. How fast each one is
refused or loads is bench/store_work_bench.py's to show, not this file's."""

import pickle
import random
import sys

import pytest

from . import work_files as work
from .store_files import load_pickle
from .test_fenwix_faults import run_alone
from .test_store_claims import read_every_way

CPU_SECONDS = 10  # for the three ways together; each should take a fraction of a second
ROOM_MB = 100

# The limits, set by the reading process before it reads. When the CPU time
# runs out, the traceback of where it stood goes to standard error and the
# process is killed a second later.
LIMITS = """
import faulthandler, os, resource, signal
import psutil
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
faulthandler.register(signal.SIGXCPU)
spent = int(sum(resource.getrusage(resource.RUSAGE_SELF)[:2]))
resource.setrlimit(resource.RLIMIT_CPU, (spent + %d, spent + %d))
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    room = psutil.Process().memory_info().vms + (%d << 20)
    resource.setrlimit(resource.RLIMIT_AS, (room, room))
""" % (CPU_SECONDS, CPU_SECONDS + 1, ROOM_MB)

READ_OR_REFUSED = {"read", "refused"}


def assert_read_or_refused(tmp_path, data):
    seen = read_every_way(tmp_path, data, setup=LIMITS)
    assert len(seen) == 3 and set(seen.values()) <= READ_OR_REFUSED, seen


# ---------------------------------------------------------------------------
# Keys whose hashes collide, which the runtime compares with every earlier
# one of the same hash as it files them: plain ones take a fraction of a
# second at 100 KB, costly ones (two equal but distinct values among their
# items) take seconds at 9 KB. Ranges from one tuple of arguments, met again
# through its memo place: each divides big ints (seconds at 40 KB; into long
# lengths, seconds on 3.11 at 20 KB), or keeps a length as long as half the
# file (hundreds of MB at 100 KB). Nesting through references to siblings
# (below).


@pytest.mark.parametrize("name", list(work.SHAPES))
def test_each_shape_is_refused_or_read_within_limits(tmp_path, name):
    data = work.SHAPES[name](work.LARGEST)
    assert len(data) <= work.LARGEST
    assert data.startswith(work.MAGIC) == name.startswith("packed:")
    assert_read_or_refused(tmp_path, data)


# ---------------------------------------------------------------------------
# Keys whose hashes all differ, chosen so that a fixed mix of container and
# hash (as the loader's tables once used) sends them to one place: 200,000
# ints, 2 MB, which the runtime files in a hundredth of a second, took such a
# table over half a minute. The tables' secret mix spreads them: each way
# reads the file (a merge refuses what is not a job's result) well within
# the limits.

STEERED_SIZE = 2_000_000


@pytest.mark.parametrize("form, container", work.STEERED)
def test_keys_steered_against_a_fixed_mix_are_read_within_limits(tmp_path, form, container):
    seen = read_every_way(tmp_path, work.steered(container, STEERED_SIZE, form), setup=LIMITS)
    assert seen["load_obj"] == "read" and set(seen.values()) <= READ_OR_REFUSED, seen


# ---------------------------------------------------------------------------
# Names that share one hash across a collection's result files: each file
# is sound alone, but the runtime compares every name a merge looks up or
# files with every earlier file's name of its hash. A collection merges at
# most kNamesOfOneHash (128) names of one hash in all, here 64 a file: the
# third file is refused, the collection undone (its folder emptied).

NAMES_A_FILE = 64


def assert_names_merged_or_refused(tmp_path, data, refused):
    """A collection whose result files are `data` merges them all, or with
    `refused` is refused for more names of one hash than it allows; either
    way it leaves its folder empty."""
    exc = work.collected(tmp_path, data)
    if refused:
        assert isinstance(exc, pickle.UnpicklingError), exc
        assert "more names sharing one hash than a collection allows" in str(exc)
    else:
        assert exc is None
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("form", ["packed", "pickled"])
@pytest.mark.parametrize("files, refused", [(2, False), (3, True), (12, True)])
def test_names_sharing_one_hash_across_result_files_are_bounded(tmp_path, form, files, refused):
    data = work.names_across_files(files, form=form, per_file=NAMES_A_FILE)
    assert all(d.startswith(work.MAGIC) == (form == "packed") for d in data)
    assert_names_merged_or_refused(tmp_path, data, refused)


def test_comparing_packed_names_with_earlier_files_is_charged_to_the_file(tmp_path):
    """Two packed result files of 64 costly names each, all of one hash (as
    many as a collection may merge): each alone is merged; the second's
    comparisons with the first's names take it beyond what its size
    allows."""
    keys = work.costly_keys(128, depth=work.PACKED_DEPTH, form="packed")
    files = [work.holding(lambda part=part: part, "names", "packed")
             for part in (keys[:64], keys[64:])]
    for alone in files:
        assert work.collected(tmp_path, [alone]) is None
    exc = work.collected(tmp_path, files)
    assert isinstance(exc, pickle.UnpicklingError), exc
    assert "more work than the file's size allows" in str(exc)
    assert list(tmp_path.iterdir()) == []


def test_a_costly_name_sharing_its_hash_with_an_earlier_files_is_refused(tmp_path):
    """Two pickled result files, one name each, of one hash, equal but for
    items that take 2**10 steps to compare: each file alone compares
    nothing; merging the second compares the two."""
    names = work.costly_keys(2)
    data = [work.holding(lambda name=name: [name], "names", "pickled") for name in names]
    exc = work.collected(tmp_path, data)
    assert isinstance(exc, pickle.UnpicklingError), exc
    assert list(tmp_path.iterdir()) == []


def name_of_hash(target):
    """A pair of ints (a cheap name) that hashes to `target`."""
    i = 0
    while (x := work.last_item([hash(i)], target, length=2)) is None:
        i += 1
    return (i, x)


@pytest.mark.parametrize("items, refused", [
    # Ten ints of one hash: comparing the frozenset looks each up among the
    # others of its hash, about 150 steps, though its items walk 16 (a name
    # compared with an earlier file's may walk 64).
    ([1 + k * work.MODULUS for k in range(10)], True),
    # Ints as big, of ten hashes: each is compared once.
    ([1 + k * work.MODULUS + k for k in range(10)], False),
], ids=["items of one hash", "items of distinct hashes"])
def test_a_frozenset_name_sharing_its_hash_with_an_earlier_files_is_counted_by_its_hashes(
        tmp_path, items, refused):
    """Two pickled result files, one name each, of one hash: the second a
    frozenset, whose comparison with the first is counted as the loader
    counts a frozenset's, not as the sum of its items."""
    name = frozenset(items)
    data = [work.holding(lambda key=key: [key], "names", "pickled")
            for key in (name_of_hash(hash(name)), name)]
    assert_names_merged_or_refused(tmp_path, data, refused)


# ---------------------------------------------------------------------------
# A run of MARK or EMPTY_TUPLE, 4 MiB: the runtime's unpickler keeps 8 bytes
# for each until it finds no value at the end (32 MiB, which it takes three
# times over within the limit), and a reader's own checks may not take
# several times that.

RUN_SIZE = 4 << 20


@pytest.mark.parametrize("op", [b"(", b")"], ids=["MARK", "EMPTY_TUPLE"])
def test_a_run_of_one_opcode_is_refused_within_limits(tmp_path, op):
    seen = read_every_way(tmp_path, work.run_of(op, RUN_SIZE), setup=LIMITS)
    assert set(seen.values()) == {"refused"}, seen


# ---------------------------------------------------------------------------
# Nesting through references to siblings, 100 KB: tens of thousands of
# levels. Lists and tuples are freed and compared with the runtime's guards;
# a tuple key is hashed, and slices are freed, with none. Whatever a reader
# takes, loading never crashes (read every way above), comparing what it
# loaded raises at most RecursionError, and letting it go works.

COMPARED_AND_FREED = LIMITS + """
import gc, pickle, sys
import quorlith.fenwix as fenwix

try:
    first = fenwix.load_obj(sys.argv[1])
except pickle.UnpicklingError:
    print("refused")
    sys.exit()
second = fenwix.load_obj(sys.argv[1])
try:
    print("equal" if first == second else "unequal")
except RecursionError:
    print("RecursionError")
del first, second
gc.collect()
print("freed")
"""


@pytest.mark.parametrize("kind", work.NESTED)
def test_what_nests_through_siblings_compares_and_frees_without_crashing(tmp_path, kind):
    path = tmp_path / "file"
    path.write_bytes(work.nested_beside(kind))
    out = run_alone(COMPARED_AND_FREED, path).split()
    assert out in (["refused"], ["equal", "freed"], ["RecursionError", "freed"]), out


# ---------------------------------------------------------------------------
# The files are what they claim to be: the generators' hashes are the
# runtime's, the keys collide, and the layouts are the pickler's own.


def test_the_generators_hash_as_the_runtime_does():
    rng = random.Random(34)
    items = [None, 1.5, -1, -2, 2**61 - 1, 2**64 + 7, -(2**100), "text", 3 + 4j, (1, 2)]
    for _ in range(500):
        picked = rng.sample(items, rng.randint(0, 5))
        lanes = [hash(item) for item in picked]
        assert work.tuple_hash(lanes) == hash(tuple(picked))
        assert work.frozenset_hash(lanes) == hash(frozenset(picked))
        if sys.version_info >= (3, 12):
            start, stop, step = (picked + [None] * 3)[:3]
            assert work.slice_hash([hash(start), hash(stop), hash(step)]) == hash(
                slice(start, stop, step))


@pytest.mark.parametrize("kind", list(work.KEYS))
def test_the_keys_of_each_kind_share_one_hash(kind):
    keys = work.KEYS[kind](50)
    assert len({repr(key) for key in keys}) == 50
    if kind == "slices" and sys.version_info < (3, 12):
        with pytest.raises(TypeError):
            hash(keys[0])
        lanes = [[hash(part) for part in (key.start, key.stop, key.step)] for key in keys]
        assert {work.slice_hash(lane) for lane in lanes} == {work.TARGET}
        return
    assert len({hash(key) for key in keys}) == 1


@pytest.mark.parametrize("make", [
    lambda n: set(range(n)),
    lambda n: {k: (k, -k) for k in range(n)},
    lambda n: frozenset("t%d" % k for k in range(n)),
    lambda n: ["t%d" % k for k in range(n)],
], ids=["set", "dict", "frozenset", "list"])
@pytest.mark.parametrize("n", [0, 1, 2, 999, 1000, 1001, 2000, 2500])
def test_the_writer_writes_what_the_pickler_writes(make, n):
    """The stand-ins as the containers they stand for, and every container
    as the runtime's pickler batches it."""
    real = make(n)
    stand_in = {set: work.SetOf, dict: lambda d: work.DictOf(d.items()),
                frozenset: work.FrozensetOf, list: list}[type(real)](real)
    for protocol in (4, 5):
        expected = pickle.dumps([real, "after", real], protocol)
        assert work.pickled([stand_in, "after", stand_in], protocol) == expected
        assert work.pickled([real, "after", real], protocol) == expected


@pytest.mark.parametrize("kind", work.NESTED)
def test_nesting_through_siblings_is_laid_out_as_the_pickler_writes_it(kind):
    data = work.nested_beside(kind, 3000, group=5)
    assert pickle.dumps(pickle.loads(data), protocol=5) == data


SHARING = "more than 128 keys of one container sharing one hash"


def slices_after_a_costly_one(n):
    """`n` slices hashing to TARGET: slice(b, None, x), b an int of 3,681
    bits and x solved for it, then colliding_slices(n - 1). The tuple of the
    first one's values walks 61 units to compare, within the 64 a key the
    reader takes for cheap may walk; the slice walks 6 more, for the two
    tuples it makes."""
    start = 1 << 3680
    while work.last_item([hash(start), hash(None)], work.TARGET) is None:
        start += 1
    step = work.last_item([hash(start), hash(None)], work.TARGET)
    return [slice(start, None, step)] + work.colliding_slices(n - 1)


# Comparing two slices makes a tuple of each one's values and compares
# those: slices sharing one hash are held to the 128 keys of a container
# that may share one, as the tuples of their values are. Each row: the
# slices, and what a set of them and a set of the tuples of their values
# give (the refusal, or None: they load).
COLLIDING_SLICES = {
    # refused, though no work they ask goes beyond the file's size
    "2,000": (lambda: work.colliding_slices(2000), SHARING, SHARING),
    "128": (lambda: work.colliding_slices(128), None, None),
    # The reader keeps no record of a cheap first key of a hash, and lets a
    # 129th of it through (that key may not be there): the tuple of the
    # first slice's values is cheap, the slice, which also makes two tuples,
    # is not, and the 129th slice is refused.
    "129, the first one's values as costly as a cheap key":
        (lambda: slices_after_a_costly_one(129), SHARING, None),
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="slices hash from 3.12 on")
@pytest.mark.parametrize("name", list(COLLIDING_SLICES))
def test_colliding_slices_are_held_to_the_keys_that_may_share_a_hash(name):
    make, *refusals = COLLIDING_SLICES[name]
    keys = make()
    assert len({hash(key) for key in keys}) == 1
    tuples = [(k.start, k.stop, k.step) for k in keys]
    for made, refusal in zip((keys, tuples), refusals):
        data = work.pickled(work.SetOf(made))
        if refusal is None:
            assert len(load_pickle(data)) == len(made)
        else:
            with pytest.raises(pickle.UnpicklingError, match=refusal):
                load_pickle(data)
