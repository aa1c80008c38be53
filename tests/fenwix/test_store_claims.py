"""What a stored file may claim, on every form and every path that reads it:
frames, nesting, lengths, counts still to be read and shared objects. A file
that claims what it does not hold is refused with pickle.UnpicklingError by
load_obj and by each way a collection merges a job's result file; it neither
crashes the process, nor asks for gigabytes, nor runs out of stack, nor
imports a module. Every file is read in a process of its own (`-X dev`)
under an address-space limit: a crash fails its case there, and a gigabyte's
request fails instead of being granted."""

import io
import os
import pickle
import subprocess
import sys

import pytest

import quorlith.fenwix as fenwix
from quorlith import _sylvane_store
import quorlith.sylvane as sy

from tests.fuzz_store import count_bytes

from .support import TREE
from .test_fenwix_faults import ROOT, named_class, run_alone

MAGIC = _sylvane_store.MAGIC
PROTO4 = b"\x80\x04"


def frame(size):
    return b"\x95" + size.to_bytes(8, "little")


# Reads the file argv[1] every way the package reads a stored file, printing
# one line per way: "read" (a value came back), "refused" (UnpicklingError,
# nothing left in the work folder) or what else came out. A collection of two
# batches runs with an in-process pool; the first batch's job writes its real
# result, the second's writes the file's bytes in place of its own (with
# argv[3] "every", both batches' jobs write the file). argv[4], when given, is
# code the process runs first (a caller's hook, a raised recursion limit). A
# process still reading after a minute ends with the traceback of where it is.
READ_EVERY_WAY = """
    import faulthandler, os, pickle, sys
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from tests.sylvane.conftest import SerialPool
    from tests.fenwix.support import TREE

    faulthandler.dump_traceback_later(60, exit=True)
    path, folder = sys.argv[1:3]
    replaced = (0, 5) if sys.argv[3:4] == ["every"] else (5,)
    exec(sys.argv[4] if len(sys.argv) > 4 else "")
    with open(path, "rb") as f:
        data = f.read()
    real_job, own = sy.collect_feature_interactions, sy.FeatureInteractions

    def job(**kwargs):
        if kwargs["tree_indices"][0] not in replaced:
            return real_job(**kwargs)
        with open(kwargs["dests_path"], "wb") as f:
            f.write(data)

    class Mine(own):
        pass

    def result_factory():
        # The caller's own result class: the driver merges the generic way.
        sy.FeatureInteractions = own
        return Mine()

    def collect(rebound):
        sy.FeatureInteractions = result_factory if rebound else own
        model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 10, -1)
        model.get_feature_interactions(folder, -1, -1)

    sy.small_job_pool, sy.collect_feature_interactions = SerialPool, job
    sy.print_debug = lambda text: None
    for way, read in [("load_obj", lambda: fenwix.load_obj(path)),
                      ("merge", lambda: collect(False)),
                      ("merge, result class rebound", lambda: collect(True))]:
        try:
            read()
            seen = "read"
        except pickle.UnpicklingError:
            seen = "refused"
        except BaseException as exc:
            seen = type(exc).__name__
        left = os.listdir(folder)
        print("%s: %s%s" % (way, seen, ", left %s" % left if left else ""), flush=True)
"""

WAYS = ["load_obj", "merge", "merge, result class rebound"]


def read_every_way(tmp_path, data, every=False, setup=""):
    """{way: what came out} for the file `data` read every way, in a process
    of its own; with `every`, a collection's every result file is `data`;
    `setup` is code that process runs before it reads."""
    path, folder = tmp_path / "file", tmp_path / "work"
    path.write_bytes(data)
    folder.mkdir()
    out = run_alone(READ_EVERY_WAY, path, folder, "every" if every else "second", setup)
    return dict(line.split(": ", 1) for line in out.splitlines())


REFUSED_EVERY_WAY = {way: "refused" for way in WAYS}


def sound_result(form):
    """The bytes of a job's result file as the batch job writes it; pickled
    when a sum is too large an int to pack."""
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE], -1)
    result = sy.FeatureInteractions()
    result.merge(sy.collect_feature_interaction(model.XgbTrees[0], 0, None, [], 0, 0, 1.0, 0.0,
                                                0, -1, -1, None))
    if form == "pickled":
        next(iter(result.interactions.values())).Cover = 2**70
    data = _sylvane_store.pack([result], fenwix._saving_classes(sy)) or pickle.dumps([result])
    assert data.startswith(MAGIC) == (form == "packed")
    return data


@pytest.mark.parametrize("form", ["packed", "pickled"])
def test_a_sound_result_file_is_read_every_way(tmp_path, form):
    assert read_every_way(tmp_path, sound_result(form)) == {way: "read" for way in WAYS}


# ---------------------------------------------------------------------------
# Frames: an opcode or an argument runs past the end of the frame it begins in.
# Read as one flat stream each file below is a sound pickle; the runtime's own
# pure-Python unpickler refuses every one of them.

FRAMES = {
    # FRAME of 5 bytes: NONE, then LONG_BINPUT with 3 of its 4 index bytes.
    "memo index cut by the frame's end": PROTO4 + frame(5) + b"Nr\0\0\0" + b"\0\x4d\0\x04.",
    "memo index cut, a larger top byte": PROTO4 + frame(5) + b"Nr\0\0\0" + b"\0\x4d\0\x7f.",
    # The same in an empty list, which a collection merges as no parts at all.
    "memo index cut, in a list": PROTO4 + b"]" + frame(5) + b"Nr\0\0\0" + b"\0\x4d\0\x040.",
    "text length cut": PROTO4 + b"]" + frame(2) + b"X\x01" + b"\x00\x00\x00\x000.",
    "bytes cut": PROTO4 + b"]" + frame(4) + b"C\x04xy" + b"ab0.",
    "text line cut": PROTO4 + b"]" + frame(3) + b"I12" + b"3\n0.",
    "frame inside an unfinished frame": PROTO4 + b"]" + frame(11) + b"N" + frame(1) + b"0.",
    "frame running past the frame it begins in":
        PROTO4 + b"]" + frame(12) + b"N" + frame(3) + b"N0" + b"0N0.",
}


@pytest.mark.parametrize("name", list(FRAMES))
def test_an_opcode_running_past_its_frame_is_refused_every_way(tmp_path, name):
    with pytest.raises(pickle.UnpicklingError, match="frame"):
        pickle._Unpickler(io.BytesIO(FRAMES[name])).load()
    assert read_every_way(tmp_path, FRAMES[name]) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# Nesting deeper than any pickler writes (150,000 levels, a 150 KB file), and
# equal keys that no packed mapping holds, nested deeper than the runtime
# compares them.

DEEP = 150_000


def packed_equal_keys(depth):
    key = b"\x08\x01" * depth + b"\x00"  # a tuple of a tuple ... of None
    return MAGIC + b"\x09\x02" + (key + b"\x00") * 2


NESTING = {
    # The tuple is built without recursion; filing it as a key hashes it recursively.
    "tuple as a key": PROTO4 + b"}N" + b"\x85" * DEEP + b"Ns.",
    "tuples": PROTO4 + b"N" + b"\x85" * DEEP + b".",
    "lists": PROTO4 + b"]" * DEEP + b"a" * (DEEP - 1) + b".",
    "dicts": PROTO4 + b"}N" * (DEEP - 1) + b"}" + b"s" * (DEEP - 1) + b".",
    "frozensets": PROTO4 + b"(" * DEEP + b"\x91" * DEEP + b".",
    "frozensets in a set": PROTO4 + b"\x8f(" + b"(" * DEEP + b"\x91" * DEEP + b"\x90.",
    "an object's state": (PROTO4 + b"\x8c\x10quorlith.sylvane\x8c\x12FeatureInteraction\x93)\x81"
                          + b"N}\x8c\x04Gain" + b"]" * DEEP + b"a" * (DEEP - 1) + b"s\x86b."),
    "packed: two equal keys 1,500 deep": packed_equal_keys(1500),
}


@pytest.mark.parametrize("name", list(NESTING))
def test_nesting_deeper_than_a_pickler_writes_is_refused_every_way(tmp_path, name):
    assert read_every_way(tmp_path, NESTING[name]) == REFUSED_EVERY_WAY


def test_equal_keys_nested_deep_never_run_out_of_stack(tmp_path):
    """A pickled mapping of two equal keys nested 3,000 deep (6 KB): comparing
    them outruns the runtime's stack on some versions, and a version's
    pickler may write keys that deep. Either way no reader runs out of
    stack: the file gives a value or is refused."""
    data = PROTO4 + b"}" + (b"N" + b"\x85" * 3000 + b"Ns") * 2 + b"."
    seen = read_every_way(tmp_path, data)
    assert seen["load_obj"] in ("read", "refused"), seen
    assert "RecursionError" not in seen.values(), seen


# What save_obj writes of a deep but legal object (the deepest the pickler
# takes, found by trying) loads back whole, at the runtime's default recursion
# limit and at a raised one.
DEEPEST_SAVED = """
    import pickle, sys
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy

    def fi(gain):
        record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
        record.Gain = gain
        return record

    KINDS = {
        "list": lambda inner: [inner],
        "tuple": lambda inner: (inner,),
        "dict": lambda inner: {"k": inner},
        "frozenset": lambda inner: frozenset([inner]),
        "object": fi,
    }

    def depth(value):
        levels = 0
        while value is not None:
            if isinstance(value, sy.FeatureInteraction):
                value = value.Gain
            else:
                (value,) = value.values() if isinstance(value, dict) else value
            levels += 1
        return levels

    def nested(kind, levels):
        value = None
        for _ in range(levels):
            value = KINDS[kind](value)
        return value

    def saves(kind, levels, path):
        try:
            fenwix.save_obj(["deep", nested(kind, levels)], path)
        except pickle.PicklingError as exc:  # deeper than the pickler writes
            assert isinstance(exc.__cause__, RecursionError), exc
            return False
        return True

    sys.setrecursionlimit(int(sys.argv[2]))
    for kind in KINDS:
        low, high = 1, 50_000
        while low < high:
            mid = (low + high + 1) // 2
            low, high = (mid, high) if saves(kind, mid, sys.argv[1]) else (low, mid - 1)
        saves(kind, low, sys.argv[1])
        try:
            back = depth(fenwix.load_obj(sys.argv[1])[1])
        except pickle.UnpicklingError as exc:
            back = "refused: %s" % exc
        print(kind, low, back, flush=True)
"""


@pytest.mark.parametrize("limit", [sys.getrecursionlimit(), 5000])
def test_the_deepest_object_save_obj_writes_loads_back(tmp_path, limit):
    out = run_alone(DEEPEST_SAVED, tmp_path / "file", limit)
    for line in out.splitlines():
        kind, saved, loaded = line.split(" ", 2)
        assert loaded == saved, line


# ---------------------------------------------------------------------------
# Counts in the packed form: each nested list or tuple claims 100,000 items,
# which the bytes left could each hold, but not all of them together.

def claiming(opener, levels=1999, items=100_000):
    return opener * levels + b"\x00" * items


def record_claiming(name, slot, memo=True):
    """A one-element list of a collection, the shape a collection merges in
    one step, whose one record, filed under `name`, opens the nested claims
    in its `slot`; without `memo`, the record has no memo place (nothing
    refers to it again)."""
    holder = sy.FeatureInteractions()
    record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    record.Gain, record.Cover = 1.0, 0.0
    setattr(record, slot, "CLAIMS")
    holder.interactions = {name: record}
    data = _sylvane_store.pack([holder], fenwix._saving_classes(sy))
    if not memo:
        data = data.replace(b"\x0c\x0a\x03", b"\x0a\x03", 1)
    return data.replace(b"\x05\x06CLAIMS", claiming(LIST), 1)


LIST, TUPLE = b"\x07" + count_bytes(100_000), b"\x08" + count_bytes(100_000)
CLAIMS = {
    "lists": MAGIC + claiming(LIST),
    "tuples": MAGIC + claiming(TUPLE),
    "lists and tuples": MAGIC + claiming(LIST + TUPLE, levels=999),
    # A name new to the result: the merge makes the record.
    "lists in a record's gain": record_claiming(("f0",), "Gain"),
    # A name the result holds (the first batch's), a record nothing else
    # refers to: the merge reads past its other values without making them.
    "lists in a held record's depth": record_claiming(("a",), "Depth", memo=False),
}


@pytest.mark.parametrize("name", list(CLAIMS))
def test_counts_beyond_the_bytes_left_at_all_open_levels_are_refused_every_way(tmp_path, name):
    assert len(CLAIMS[name]) < 120_000
    assert read_every_way(tmp_path, CLAIMS[name]) == REFUSED_EVERY_WAY


# ---------------------------------------------------------------------------
# One changeable object reachable twice in a result file: loaded, it is what
# the file holds; merged, it would be added to itself or filed under two names,
# so every way a collection merges the file refuses it.


def holding(records):
    """A collection holding `records` (name: record)."""
    holder = sy.FeatureInteractions()
    holder.interactions = dict(records)
    return holder


def record(gain):
    fi = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    fi.Gain, fi.Cover = gain, 0
    return fi


def one_record_under_two_names():
    shared = record(0.0)
    return [holding({("f0",): shared, ("f1",): shared})]


def one_value_in_two_records(make=lambda: [0]):
    """One value of `make()` shared by two records of the shape the merge
    takes, as their Name."""
    def shape():
        value, records = make(), [record(1.0), record(1.0)]
        for fi in records:
            fi.Name = value
        return [holding({("f0",): records[0], ("f1",): records[1]})]
    return shape


def stored(form, make):
    if form == "pickled":
        return pickle.dumps(make(), protocol=5)
    data = _sylvane_store.pack(make(), fenwix._saving_classes(sy))
    assert data is not None
    return data


SHARED = {
    # A file of a few hundred bytes: merged part by part, its one record
    # would be added to itself 63 times.
    "64 parts, one collection": lambda: [holding({("f0",): record(0.0)})] * 64,
    "one record under two names": one_record_under_two_names,
    "one list in two records": one_value_in_two_records(),
    # tuples, a frozenset and a slice are changeable through what they hold
    **{"one tuple of %d holding a list in two records" % n:
       one_value_in_two_records(lambda n=n: ([0],) + (1,) * (n - 1)) for n in range(1, 5)},
    "one frozenset of a record in two records":
        one_value_in_two_records(lambda: frozenset([record(1.0)])),
    "one slice of a list in two records": one_value_in_two_records(lambda: slice(None, [0])),
}
# The packed form holds no slice or frozenset.
PICKLED_ONLY = {"one frozenset of a record in two records", "one slice of a list in two records"}


@pytest.mark.parametrize("shape, form", [
    (shape, form) for shape in SHARED for form in ["packed", "pickled"]
    if form == "pickled" or shape not in PICKLED_ONLY])
def test_a_result_file_holding_one_changeable_object_twice_is_refused_by_every_merge(
        tmp_path, shape, form):
    data = stored(form, SHARED[shape])
    assert data.startswith(MAGIC) == (form == "packed")
    assert read_every_way(tmp_path, data) == {"load_obj": "read", "merge": "refused",
                                              "merge, result class rebound": "refused"}


# ---------------------------------------------------------------------------
# A result file whose value is not a list of collections the merge takes:
# loaded, it is what the file holds; merged, it is damaged, and refused
# before any of it is merged.


def collection_holding(mapping):
    holder = sy.FeatureInteractions()
    holder.interactions = mapping
    return holder


def new_name():
    return holding({("f0",): record(1.0)})


WRONG_SHAPES = {
    "[1]": lambda: [1],
    "None": lambda: None,
    "[{}]": lambda: [{}],
    "an empty dict": lambda: {},
    "a text": lambda: "ab",
    "a tuple of a collection": lambda: (new_name(),),
    "a list of a list of a collection": lambda: [[new_name()]],
    "[None]": lambda: [None],
    "a list of a record": lambda: [record(1.0)],
    "a list of a tree": lambda: [sy.XgbTree(None)],
    "a collection, then 1": lambda: [new_name(), 1],
    "a collection holding a list": lambda: [collection_holding([1])],
    "a collection holding None": lambda: [collection_holding(None)],
    "a collection holding nothing": lambda: [
        sy.FeatureInteractions.__new__(sy.FeatureInteractions)],
}


@pytest.mark.parametrize("form", ["packed", "pickled"])
@pytest.mark.parametrize("name", list(WRONG_SHAPES))
def test_a_result_file_of_another_shape_is_refused_by_every_merge(tmp_path, name, form):
    data = stored(form, WRONG_SHAPES[name])
    assert data.startswith(MAGIC) == (form == "packed")
    assert read_every_way(tmp_path, data) == {"load_obj": "read", "merge": "refused",
                                              "merge, result class rebound": "refused"}


# ---------------------------------------------------------------------------
# A real shortage of memory, reading a file that is really that large, stays
# MemoryError: it is not a damaged file.

SHORT_OF_MEMORY = """
    import os, resource, sys
    import psutil
    import quorlith.fenwix as fenwix

    path, small = sys.argv[1:3]
    fenwix.load_obj(small)  # whatever loading imports or keeps, once
    room = psutil.Process().memory_info().vms + 2 * os.path.getsize(path)
    resource.setrlimit(resource.RLIMIT_AS, (room, room))
    try:
        fenwix.load_obj(path)
        print("read")
    except BaseException as exc:
        print(type(exc).__name__)
"""


def large(form, values):
    """A list save_obj stores in `form`, holding `values`."""
    if form == "pickled":
        return [{"values": values}]
    tree = sy.XgbTree(None)
    tree.values = values
    return [tree]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory takes more than any limit allows")
@pytest.mark.parametrize("form", ["packed", "pickled"])
def test_a_real_shortage_of_memory_stays_memory_error(tmp_path, form):
    path, small = tmp_path / "large", tmp_path / "small"
    # 18 MB stored, about 64 MB of objects loaded; the reader is left twice the file.
    fenwix.save_obj(large(form, [k * 1.5 for k in range(2_000_000)]), str(path))
    fenwix.save_obj(large(form, [1.5]), str(small))
    assert path.read_bytes().startswith(MAGIC) == (form == "packed")
    assert run_alone(SHORT_OF_MEMORY, path, small).split() == ["MemoryError"]


# ---------------------------------------------------------------------------
# A refused class name imports nothing: the process is as it was, and the
# refusal says why.

IMPORTS = """
    import pickle, sys
    import quorlith.fenwix as fenwix

    warm, path = sys.argv[1] + ".warm", sys.argv[1]
    fenwix.save_obj([1], warm)
    fenwix.load_obj(warm)  # whatever loading itself imports, once
    before = set(sys.modules)
    try:
        fenwix.load_obj(path)
        print("read")
    except pickle.UnpicklingError as exc:
        print(exc)
    print(" ".join(sorted(set(sys.modules) - before)))
"""


@pytest.mark.parametrize("module, name, why", [
    ("quorlith.kindguard", "Nope", "quorlith.kindguard is not a module whose classes the store"
     " reads back"),  # importing it would configure the type checker
    ("quorlith.kindguard", "typed", "not a module whose classes"),  # a function, not a class
    ("quorlith.messages", "Any", "Any is not a public class defined in quorlith.messages"),
    ("quorlith.messages", "ROC.load", "not a public class"),
    ("quorlith.chronex_rule", "CXNope", "not a public class defined in quorlith.chronex_rule"),
    ("quorlith.fenwix._pool", "_JobPool", "not a module whose classes"),
    ("os", "system", "it reads back those of quorlith.chronex_rule, quorlith.chronex_token,"
     " quorlith.messages and quorlith.sylvane"),
    ("builtins", "eval", "of the built-ins, the store reads back only bytearray, complex, range and slice"),
])
def test_a_refused_class_name_imports_nothing(tmp_path, module, name, why):
    path = tmp_path / "file"
    path.write_bytes(named_class(module, name))
    refusal, imported = run_alone(IMPORTS, path).splitlines()
    assert refusal.startswith("refusing to load %s.%s: " % (module, name)) and why in refusal
    assert imported == ""


# The store's list of the classes it reads back is every public class that a
# package module defines, each under the module that defines it.
PUBLIC_CLASSES = """
    import importlib, pkgutil
    import quorlith
    from quorlith.fenwix._classes import _STORED_CLASSES

    found = {}
    for info in pkgutil.walk_packages(quorlith.__path__, "quorlith."):
        module = importlib.import_module(info.name)
        names = {name for name, value in vars(module).items()
                 if isinstance(value, type) and not name.startswith("_")
                 and value.__module__ == info.name and value.__qualname__ == name}
        if names:
            found[info.name] = names
    print(found == _STORED_CLASSES, sorted(found), sorted(_STORED_CLASSES))
"""


def test_the_store_reads_back_every_public_class_of_the_package():
    assert run_alone(PUBLIC_CLASSES).startswith("True "), run_alone(PUBLIC_CLASSES)


# A record stored by one process loads in a fresh one that imported only the
# store: the file names the record's module, which the store imports then.
FRESH = """
    import pickle, sys
    import quorlith.fenwix as fenwix

    back = fenwix.load_obj(sys.argv[1])
    print(pickle.dumps(back, protocol=5).hex())
"""


def date_rule():
    from quorlith.chronex_rule import CXPatternRule

    return CXPatternRule(["%m", "/", "%d"])


def token():
    from quorlith.chronex_token import CXtoken

    return [CXtoken("%m", CXtoken.KIND_NUMBER, 3)]


def message_record():
    import quorlith.messages as m

    cm = m.ConfusionMatrix(["no", "yes"], [[5, 1], [2, 4]], [6, 6], [7, 5], [0, 0])
    return m.ROC(0.9, 0.8, [0.5], [cm], cm)


def tree_model():
    return sy.XgbModelParser().get_xgb_model_from_memory([TREE], -1)


def trees():
    return tree_model().XgbTrees


def big_sum_result():
    return [holding({("f0",): record(2**70)})]


@pytest.mark.parametrize("make, form", [
    (message_record, "pickled"),
    (tree_model, "pickled"),
    (trees, "packed"),
    (big_sum_result, "pickled"),  # a sum too large to pack
    (date_rule, "pickled"),
    (token, "pickled"),
])
def test_a_stored_object_loads_in_a_process_that_imported_only_the_store(tmp_path, make, form):
    value, path = make(), tmp_path / "file"
    fenwix.save_obj(value, str(path))
    assert path.read_bytes().startswith(MAGIC) == (form == "packed")
    out = run_alone(FRESH, path)
    assert bytes.fromhex(out) == pickle.dumps(value, protocol=5)


# ---------------------------------------------------------------------------
# A short seeded fuzz run (tests/fuzz_store.py; .ci/sanitize runs a longer one).


def test_a_short_fuzz_run_finds_nothing(tmp_path):
    done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fuzz_store.py"),
                           "--seed", "2", "--count", "200", "--most", "3", "--out",
                           str(tmp_path)], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
