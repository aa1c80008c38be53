"""What the store wrote, it loads: values a caller stores whose files take
little work to load (a frozenset shared as a key, keys sharing one tuple,
keys or set items holding one shared frozenset, chains of frozensets and of
tuples,
package objects chained through their children, a slice holding a dict
that refers to itself, a slice met again through its own parts), a caller's own pickle of protocol 4, files an
earlier version of the store wrote (tests/data/make_old_store_files.py),
and generated values of every kind the store keeps, shared and cyclic: each
loads back the same, or save_obj refuses it plainly and leaves no file."""

import copy
import importlib
import itertools
import math
import os
import pickle
import pickletools
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorlith.fenwix as fenwix
import quorlith.messages as messages
import quorlith.sylvane as sy

from tests.data import make_old_store_files as old_files
from tests.sylvane.conftest import DATA_DIR

from quorlith.fenwix._classes import _STORED_CLASSES as STORED_CLASSES

from .store_files import assert_same, load_pickle


def chained_nodes(nodes=2000):
    """Tree nodes, each the left child of the next: as deep as it is long,
    but written shallow, each node's child met again through the memo."""
    chain = []
    for _ in range(nodes):
        node = sy.XgbTreeNode()
        node.LeftChild = chain[-1] if chain else None
        chain.append(node)
    return chain


def chained_lists(lists=20_000):
    chain = []
    for _ in range(lists):
        chain.append([chain[-1]] if chain else [])
    return chain


SHAPES = {
    # The values of two of the files an earlier version wrote, written anew.
    "a frozenset of 1,000 texts, the key of 5,000 dicts": old_files.frozenset_keys,
    "5,000 keys sharing one tuple of 1,000 texts": old_files.tuple_keys,
    "2,000 tree nodes chained through their left child": chained_nodes,
    "20,000 lists, each holding the one before": chained_lists,
}


@pytest.mark.parametrize("name", list(SHAPES))
def test_values_cheap_to_load_load_back(tmp_path, name):
    value = SHAPES[name]()
    path = str(tmp_path / "value")
    fenwix.save_obj(value, path)
    assert_same(value, fenwix.load_obj(path))


# ---------------------------------------------------------------------------
# Values whose hashing is cheap because the runtime keeps a frozenset's hash
# (and hashes nothing in a chain of tuples), though comparing them would walk
# a large frozenset: the loader charges hashing and comparing apart, so each
# loads back. Compared part by part below, since comparing them whole would
# walk the shared frozenset for every key (or recurse through the chains).

SHARED = frozenset(range(10_000))


def one_shared(parts):
    assert len({id(part) for part in parts}) == 1 and parts[0] == SHARED


def keys_holding_shared(at, values=False):
    """Checks keys holding SHARED at `at` and an int beside it (a dict's
    value that int too)."""
    def check(saved, back):
        assert type(back) is type(saved) and len(back) == len(saved)
        keys = list(back)
        assert all(type(key) is type(next(iter(saved))) for key in keys)
        one_shared([key.start if type(key) is slice else key[at] for key in keys])
        own = [key.stop if type(key) is slice else key[1 - at] for key in keys]
        assert sorted(own) == list(range(len(saved)))
        if values:
            assert all(back[key] == mine for key, mine in zip(keys, own))
    return check


def frozensets_holding_shared(saved, back):
    assert type(back) is set and len(back) == len(saved)
    parts = [sorted(item, key=lambda part: type(part) is int) for item in back]
    assert all(type(item) is frozenset and len(item) == 2 for item in back)
    one_shared([shared for shared, _ in parts])
    assert sorted(own for _, own in parts) == list(range(len(saved)))


def frozenset_chain(links, own):
    """frozenset({previous, i}) (or frozenset({previous})), each link in a
    list: written shallow, each link's previous met again through the memo."""
    chain, last = [], frozenset()
    for i in range(links):
        last = frozenset({last, i}) if own else frozenset({last})
        chain.append(last)
    return chain


def same_frozenset_chain(own):
    def check(saved, back):
        assert type(back) is list and len(back) == len(saved)
        last = frozenset()
        for i, link in enumerate(back):
            assert type(link) is frozenset and len(link) == 1 + own and last in link
            assert not own or i in link
            last = link
    return check


def tuple_chain(links=2001):
    """(previous,) each in a list, the first (): as deep as it is long, written
    shallow through the memo; nothing hashes it."""
    chain = [()]
    for _ in range(links):
        chain.append((chain[-1],))
    return chain


def same_tuple_chain(saved, back):
    assert type(back) is list and len(back) == len(saved) and back[0] == ()
    assert all(type(link) is tuple and len(link) == 1 and link[0] is last
               for last, link in zip(back, back[1:]))


KEPT_HASHES = {
    "5,000 pairs (shared frozenset, i) in a set":
        (lambda: {(SHARED, i) for i in range(5000)}, keys_holding_shared(0)),
    "10,000 pairs (shared frozenset, i) in a set":
        (lambda: {(SHARED, i) for i in range(10_000)}, keys_holding_shared(0)),
    "5,000 keys (i, shared frozenset) of a dict":
        (lambda: {(i, SHARED): i for i in range(5000)}, keys_holding_shared(1, values=True)),
    "5,000 pairs (shared frozenset, i) in a frozenset":
        (lambda: frozenset((SHARED, i) for i in range(5000)), keys_holding_shared(0)),
    "10,000 frozensets {shared frozenset, i} in a set":
        (lambda: {frozenset({SHARED, i}) for i in range(10_000)}, frozensets_holding_shared),
    "a chain of 30,000 frozensets {previous, i}":
        (lambda: frozenset_chain(30_000, own=True), same_frozenset_chain(True)),
    "a chain of 60,000 frozensets {previous}":
        (lambda: frozenset_chain(60_000, own=False), same_frozenset_chain(False)),
    "a chain of 2,001 tuples (previous,)": (tuple_chain, same_tuple_chain),
}
if sys.version_info >= (3, 12):  # slices hash from 3.12 on
    KEPT_HASHES["5,000 slices (shared frozenset, i) in a set"] = (
        lambda: {slice(SHARED, i) for i in range(5000)}, keys_holding_shared(0))


@pytest.mark.parametrize("name", list(KEPT_HASHES))
def test_values_whose_hashes_the_runtime_keeps_load_back(tmp_path, name):
    make, check = KEPT_HASHES[name]
    value = make()
    path = str(tmp_path / "value")
    fenwix.save_obj(value, path)
    check(value, fenwix.load_obj(path))


def test_a_slice_holding_a_dict_that_refers_to_itself_loads_back(tmp_path):
    held = {}
    held["self"] = held
    path = str(tmp_path / "value")
    fenwix.save_obj([slice(1, held)], path)
    (back,) = fenwix.load_obj(path)
    assert type(back) is slice and back.start == 1 and back.step is None
    assert list(back.stop) == ["self"] and back.stop["self"] is back.stop


def slice_through(holder, attach):
    """A slice that reaches itself through `holder`, met first through the
    slice: the pickler writes the slice twice, takes the outer one off and
    refers to the inner one (REDUCE, POP, a memo reference)."""
    made = slice(1, holder)
    attach(holder, made)
    return made


RECURSIVE_SLICES = {
    "a list": lambda: slice_through([], list.append),
    "a dict": lambda: slice_through({}, lambda d, s: d.__setitem__("k", s)),
    "a tree node": lambda: slice_through(sy.XgbTreeNode(), lambda n, s: setattr(n, "Feature", s)),
    "a record": lambda: slice_through(messages.ConfusionMatrix(None, None, None, None, None),
                                      lambda r, s: setattr(r, "link", s)),
}


@pytest.mark.parametrize("name", list(RECURSIVE_SLICES))
def test_a_slice_met_again_through_its_own_parts_loads_back(tmp_path, name):
    made = RECURSIVE_SLICES[name]()
    path = str(tmp_path / "value")
    fenwix.save_obj([made, made.stop], path)
    (back, holder) = fenwix.load_obj(path)
    assert type(back) is slice and back.stop is holder and type(holder) is type(made.stop)
    inner = {list: lambda: holder[0], dict: lambda: holder["k"]}.get(
        type(holder), lambda: getattr(holder, "Feature", None) or getattr(holder, "link"))()
    assert inner is back


def test_a_recursive_tuple_around_a_recursive_slice_loads_back(tmp_path):
    """(S,) with S = slice(None, None, R) and R.link = (S,): both the slice
    and the tuple are met again inside themselves, and each written twice."""
    record = messages.ConfusionMatrix(None, None, None, None, None)
    held = (slice(None, None, record),)
    record.link = held
    path = str(tmp_path / "value")
    fenwix.save_obj([held], path)
    (back,) = fenwix.load_obj(path)
    assert type(back) is tuple and back[0].step.link is back


@pytest.mark.parametrize("value", [
    {"buf": bytearray(b"x")},
    [bytearray(), bytearray(b"ab"), bytearray(70_000)],
    [bytearray(b"shared")] * 2,
], ids=["one", "sizes", "shared"])
def test_byte_arrays_a_caller_pickled_at_protocol_4_load(tmp_path, value):
    path = tmp_path / "value"
    with open(path, "wb") as f:
        pickle.dump(value, f, protocol=4)
    assert_same(value, fenwix.load_obj(str(path)))


@pytest.mark.parametrize("name", list(old_files.FILES))
def test_files_an_earlier_version_wrote_load(name):
    path = os.path.join(DATA_DIR, name)
    assert_same(old_files.FILES[name](), fenwix.load_obj(path))


def made_as_the_pickler_makes(cls):
    """`cls`, an instance of it with no state, and one with a value in each
    slot (or an attribute), twice: NEWOBJ of no arguments, then BUILD of a
    dict, of (None, slots), or nothing; the class met again by its memo place."""
    bare, filled = cls.__new__(cls), cls.__new__(cls)
    for k, name in enumerate(cls.__dict__.get("__slots__", ()) or ["value"]):
        setattr(filled, name, [k, "v", (k, 1.5), range(k + 1)])
    return [cls, bare, filled, cls.__new__(cls), filled]


@pytest.mark.parametrize("protocol", [4, 5])
@pytest.mark.parametrize("module", sorted(STORED_CLASSES))
def test_every_package_class_loads_as_the_pickler_writes_it(module, protocol):
    """Every class the store reads back, and its instances, as the runtime's
    pickler writes them (each made by NEWOBJ of no arguments, never REDUCE
    of the class)."""
    found = importlib.import_module(module)
    for name in sorted(STORED_CLASSES[module]):
        value = made_as_the_pickler_makes(getattr(found, name))
        data = pickle.dumps(value, protocol=protocol)
        ops = [op.name for op, _, _ in pickletools.genops(data)]
        assert "NEWOBJ" in ops and "NEWOBJ_EX" not in ops, name
        loaded = load_pickle(data)
        assert pickle.dumps(loaded, protocol=5) == pickle.dumps(pickle.loads(data), protocol=5), name


# ---------------------------------------------------------------------------
# Values whose file load_obj would refuse: save_obj reads each file back before
# linking it in, so it refuses them plainly, leaving what was at the path.

ONE_HASH = 2**61 - 1  # ints that differ by it hash alike


def doubled_tuple(levels):
    """t[k] = (t[k-1], t[k-1]): hashing it walks 2**levels tuples."""
    made = ()
    for _ in range(levels):
        made = (made, made)
    return made


class Foreign:
    pass


def node_with_feature(value):
    made = sy.XgbTreeNode()
    made.Feature = value
    return [made]


REFUSED_ON_SAVE = {
    "199 ints of one hash in a set":
        (lambda: {7 + k * ONE_HASH for k in range(1, 200)}, "more than 128 keys of one"),
    "199 keys of one hash of a dict":
        (lambda: {k * ONE_HASH: k for k in range(1, 200)}, "more than 128 keys of one"),
    "199 ints of one hash in a frozenset in a list":
        (lambda: [frozenset(7 + k * ONE_HASH for k in range(1, 200))], "more than 128 keys"),
    # -1 and -2 hash alike: 2**8 tuples of them share one hash; packed, since every
    # part fits the packed form.
    "a packed tree node whose dict has 256 tuple keys of one hash":
        (lambda: node_with_feature(dict.fromkeys(itertools.product((-1, -2), repeat=8))),
         "more than 128 keys of one"),
    "3,000 keys sharing a tuple whose hash walks 8,192 tuples":
        (lambda: {(doubled_tuple(13), i) for i in range(3000)}, "more work than the file's"),
    "an object of a class the store does not read back":
        (lambda: [1, Foreign()], "refusing to load tests.fenwix.test_store_written_loads"),
}


@pytest.mark.parametrize("name", list(REFUSED_ON_SAVE))
def test_a_value_load_obj_would_refuse_is_refused_on_saving(tmp_path, name):
    make, why = REFUSED_ON_SAVE[name]
    path = tmp_path / "value"
    fenwix.save_obj(["what was there"], str(path))
    with pytest.raises(pickle.PicklingError, match="load_obj would refuse the file it makes: "
                       + why) as caught:
        fenwix.save_obj(make(), str(path))
    assert isinstance(caught.value.__cause__, pickle.UnpicklingError)
    assert os.listdir(tmp_path) == ["value"]
    assert fenwix.load_obj(str(path)) == ["what was there"]


DEEP_KEY = """
import pickle, sys
import quorlith.fenwix as fenwix
sys.setrecursionlimit(40_000)
deep = ()
for _ in range(12_000):
    deep = (deep,)
try:
    fenwix.save_obj({deep}, sys.argv[1])
except pickle.PicklingError as exc:
    print(exc)
"""


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.11's pickler follows the raised limit")
def test_a_key_nested_deeper_than_the_loader_takes_is_refused_on_saving(tmp_path):
    # The runtime's pickler writes a tuple 12,000 deep under a raised limit; the
    # loader takes at most 10,000 levels where it hashes.
    done = subprocess.run([sys.executable, "-X", "dev", "-c", DEEP_KEY, str(tmp_path / "v")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("load_obj would refuse the file it makes: nested too"
                                        " deeply"), done.stdout
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# Generated values: save_obj never writes a file load_obj refuses.

texts = st.text(st.characters(blacklist_categories=()), max_size=8)  # lone surrogates too
small_ints = st.integers(-300, 300)
ints = st.one_of(small_ints, st.integers(-(2**64), 2**64), st.integers(-(2**300), 2**300))
# What a set or a key may hold: compared by equality, so no NaN.
keyable = st.one_of(
    st.none(), st.booleans(), ints, st.floats(allow_nan=False), texts, st.binary(max_size=8),
    st.complex_numbers(allow_nan=False),
    st.builds(range, ints, ints, ints.filter(bool)),
)
# Slices hash from 3.12 on: keys and set items too there.
if sys.version_info >= (3, 12):
    keyable = st.one_of(keyable, st.builds(slice, keyable, keyable, keyable))
# Keys sharing one hash, of each family a value can make at will: ints equal
# modulo 2**61 - 1, -1 and -2 (and tuples and complex numbers of them), complex
# numbers whose parts trade places in the hash, frozensets of such keys.
# (Sets hold the plain ones only, which assert_same matches by equality.)
minus = st.sampled_from([-1, -2])
keyable = st.one_of(
    keyable, minus, st.integers(0, 300).map(lambda k: 7 + k * ONE_HASH),
    st.builds(complex, minus, minus), st.sampled_from([complex(1000003, 0), 1j]),
)
colliding = st.one_of(
    st.tuples(minus, minus, minus),
    st.frozensets(st.one_of(minus, st.integers(0, 3).map(lambda k: 5 + k * ONE_HASH)),
                  min_size=1, max_size=3),
)
if sys.version_info >= (3, 12):
    colliding = st.one_of(colliding, st.builds(slice, minus, minus, minus))
keys = st.one_of(keyable, colliding, st.tuples(keyable, keyable),
                 st.frozensets(keyable, max_size=3))
# Containers of more keys of one hash than load_obj takes, or nearly as many.
crowded = st.integers(120, 140).map(lambda n: [7 + k * ONE_HASH for k in range(n)]).flatmap(
    lambda items: st.sampled_from([set(items), frozenset(items), dict.fromkeys(items)]))
atoms = st.one_of(
    keyable, st.floats(), st.complex_numbers(), st.sampled_from([math.nan, -0.0, math.inf]),
)


def node(attributes):
    made = sy.XgbTreeNode()
    vars(made).update(attributes)
    return made


def record(slots):
    made = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    for name, value in zip(sy.FeatureInteraction.__slots__, slots):
        if value is not None:
            setattr(made, name, value)
    return made


def histogram(values):
    made = sy.SplitValueHistogram()
    made.values = values
    return made


def collection(records):
    made = sy.FeatureInteractions()
    made.interactions = {("f%d" % k,): fi for k, fi in enumerate(records)}
    return made


def package_objects(inner):
    return st.one_of(
        st.dictionaries(st.sampled_from(["Feature", "Gain", "LeftChild", "extra"]), inner,
                        max_size=3).map(node),
        st.lists(inner, max_size=10).map(record),
        st.dictionaries(keys, inner, max_size=3).map(histogram),
        st.lists(st.lists(inner, max_size=3).map(record), max_size=3).map(collection),
        st.builds(messages.ConfusionMatrix, inner, inner, inner, inner, inner),
        st.builds(messages.ROC, inner, inner, inner, inner, inner),
    )


values = st.recursive(
    st.one_of(atoms, st.binary(max_size=8).map(bytearray), crowded),
    lambda inner: st.one_of(
        st.builds(slice, inner, inner, inner),
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(keys, inner, max_size=4),
        st.sets(keyable, max_size=4),
        st.frozensets(keyable, max_size=4),
        package_objects(inner),
    ),
    max_leaves=16,
)
# Lists of the package's objects of plain values, which save_obj packs.
plain = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(), texts),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
                            st.dictionaries(texts, inner, max_size=3)),
    max_leaves=8,
)
packable = st.lists(package_objects(plain).filter(
    lambda obj: not isinstance(obj, (messages.ConfusionMatrix, messages.ROC))), min_size=1,
    max_size=4)


def holders(value):
    """The objects reachable from `value` that can be given a reference to
    another (lists, dicts, the package's objects and records); and every
    object reachable, to refer to."""
    found, reachable, met = [], [], set()
    pending = [value]
    while pending:
        obj = pending.pop()
        if id(obj) in met or isinstance(obj, (str, bytes, int, float, complex, range,
                                              type(None))):
            continue
        met.add(id(obj))
        reachable.append(obj)
        if isinstance(obj, (list, dict)) or hasattr(obj, "__dict__") or isinstance(
                obj, sy.FeatureInteraction):
            found.append(obj)
        if isinstance(obj, dict):
            pending += [item for pair in obj.items() for item in pair]
        elif isinstance(obj, (list, tuple, set, frozenset)):
            pending += list(obj)
        elif isinstance(obj, slice):
            pending += [obj.start, obj.stop, obj.step]
        elif isinstance(obj, sy.FeatureInteraction):
            pending += [getattr(obj, n) for n in obj.__slots__ if hasattr(obj, n)]
        elif hasattr(obj, "__dict__"):
            pending += list(vars(obj).values())
    return found, reachable


def linked(value, links):
    """`value` with references added from one of its holders to another of
    its objects, for each pair of `links`: shared objects, and cycles."""
    found, reachable = holders(value)
    for k, (to, target) in enumerate(links):
        if not found:
            break
        holder, target = found[to % len(found)], reachable[target % len(reachable)]
        if isinstance(holder, list):
            holder.append(target)
        elif isinstance(holder, dict):
            holder["link %d" % k] = target
        elif isinstance(holder, sy.FeatureInteraction):
            setattr(holder, holder.__slots__[k % len(holder.__slots__)], target)
        else:
            setattr(holder, "link%d" % k, target)
    return value


class Slice:
    """A slice's parts as attributes, which assert_same walks (it compares a
    slice's parts by equality, which a cycle through them never ends)."""


PLAIN = (type(None), bool, int, float, complex, str, bytes, range)


def slices_walked(value):
    """A copy of `value` with every slice replaced by a Slice of copies of
    its parts; shared objects and cycles kept."""
    def copied(obj, memo):
        if all(isinstance(part, PLAIN) for part in (obj.start, obj.stop, obj.step)):
            return obj  # compares by value, and may be a key or a set's item (3.12 on)
        made = memo[id(obj)] = Slice()
        made.start, made.stop, made.step = (copy.deepcopy(part, memo)
                                            for part in (obj.start, obj.stop, obj.step))
        return made

    saved = copy._deepcopy_dispatch.get(slice)
    copy._deepcopy_dispatch[slice] = copied
    try:
        return copy.deepcopy(value)
    finally:
        if saved is None:
            del copy._deepcopy_dispatch[slice]
        else:
            copy._deepcopy_dispatch[slice] = saved


@settings(max_examples=200, deadline=None)
@given(value=st.one_of(values, packable),
       links=st.lists(st.tuples(st.integers(0, 99), st.integers(0, 99)), max_size=4))
def test_save_obj_writes_no_file_load_obj_refuses(tmp_path_factory, value, links):
    folder = tmp_path_factory.mktemp("store")
    value = linked(value if isinstance(value, list) else [value], links)
    path = str(folder / "value")
    try:
        fenwix.save_obj(value, path)
    except Exception as exc:
        # A value the pickler cannot write fails plainly, leaving nothing.
        assert isinstance(exc, (pickle.PicklingError, RecursionError)), repr(exc)
        assert os.listdir(folder) == []
        return
    assert_same(slices_walked(value), slices_walked(fenwix.load_obj(path)))
