"""The object store's packed form for the tree-model module's own objects:
exact round trips, the fall-back to pickling, damaged files, and the driver's
one-step load and merge against loading and merging the results one by one."""

import gc
import itertools
import math
import os
import pickle
import random
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorlith.fenwix as fenwix
from quorlith import _sylvane_store
import quorlith.sylvane as sy

from tests.sylvane.conftest import DATA_DIR, all_records, top_call

from tests.fuzz_store import count_bytes

from .store_files import (DICT, FLOAT, INT, LIST, MEMO, NONE, OBJECT, REF, STR, TUPLE, assert_row,
                          packed_text, read_rows_alone)
from .support import TREE, load_merged
from .test_store_claims import holding, record

MAGIC = _sylvane_store.MAGIC


def exact(value):
    """A value with its type, floats by their bits (so -0.0 and NaN count)."""
    if type(value) is float:
        return ("float", value.hex())
    if type(value) in (tuple, list):
        return (type(value).__name__, [exact(v) for v in value])
    if type(value) is dict:
        return ("dict", [(exact(k), exact(v)) for k, v in value.items()])
    if type(value) in (sy.XgbTree, sy.XgbTreeNode, sy.SplitValueHistogram):
        return (type(value).__name__, [(k, exact(v)) for k, v in vars(value).items()])
    if type(value) in (sy.FeatureInteraction, sy.FeatureInteractions):
        slots = type(value).__slots__
        return (type(value).__name__, [(k, exact(getattr(value, k))) for k in slots])
    return (type(value).__name__, value)


def real_trees(name="multiclass_named"):
    parser = sy.XgbModelParser()
    return parser.get_xgb_model_from_file(os.path.join(DATA_DIR, name + ".txt"), -1).XgbTrees


def memory_trees(*texts):
    return sy.XgbModelParser().get_xgb_model_from_memory(list(texts), -1).XgbTrees


def batch_result(trees):
    result = sy.FeatureInteractions()
    for k, tree in enumerate(trees):
        result.merge(top_call(sy, tree, max_deepening=-1, tree_idx=k))
    return result


def stored(obj, path):
    fenwix.save_obj(obj, str(path))
    with open(path, "rb") as f:
        packed = f.read(len(MAGIC)) == MAGIC
    return packed, fenwix.load_obj(str(path))


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("name", ["binary_named", "multiclass_named", "regression_plain"])
def test_real_trees_and_their_result_come_back_exactly(tmp_path, name):
    trees = real_trees(name)
    packed, back = stored(trees, tmp_path / "batch")
    assert packed
    assert exact(back) == exact(trees)
    result = batch_result(trees)
    packed, back = stored([result], tmp_path / "result")
    assert packed
    assert exact(back) == exact([result])
    (loaded,) = back
    assert list(loaded.interactions) == list(result.interactions)
    # Each record keeps its name object as the key it is filed under.
    assert all(fi.Name is key for key, fi in loaded.interactions.items())


@pytest.mark.parametrize(
    "value",
    [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 2**63 - 1, -(2**63), True, None,
     "", "ünïcødé ✓", ("x", 1, (2.5,)), [1, [2]], {"k": [1], 2.5: None}],
    ids=repr,
)
def test_plain_values_in_nodes_and_records_come_back_exactly(tmp_path, value):
    (tree,) = memory_trees(TREE)
    tree.node.SplitValue = value
    tree.node.extra = value  # a further attribute, kept in its place
    result = batch_result([tree])
    result.interactions[("a",)].SplitValueHistogram.values[value if not isinstance(
        value, (list, dict)) else "v"] = value
    packed, back = stored([tree, result], tmp_path / "obj")
    assert packed
    assert exact(back) == exact([tree, result])
    assert list(vars(back[0].node)) == list(vars(tree.node))


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(), st.text(),
)
plain_values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(), st.integers(-5, 5), st.floats()), inner, max_size=4),
    ),
    max_leaves=12,
)


@settings(max_examples=150, deadline=None)
@given(values=st.lists(plain_values, min_size=1, max_size=4))
def test_packed_form_loads_as_pickle_loads(tmp_path_factory, values):
    (tree,) = memory_trees(TREE)
    for k, value in enumerate(values):
        setattr(tree.node, "v{}".format(k), value)
    tree.right.node.Feature = values[0]
    obj = [tree, values]
    packed, back = stored(obj, tmp_path_factory.mktemp("store") / "obj")
    assert packed
    assert exact(back) == exact(pickle.loads(pickle.dumps(obj, protocol=5)))


def test_shared_objects_stay_shared_and_unset_slots_stay_unset(tmp_path):
    first, second = memory_trees(TREE, TREE)
    second.node = first.node
    record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    record.Gain = 1.5
    result = sy.FeatureInteractions()
    result.interactions["x"] = result.interactions["y"] = record
    packed, (a, b, loaded) = stored([first, second, result], tmp_path / "obj")
    assert packed
    assert a.node is b.node and a.left is not b.left
    x, y = loaded.interactions.values()
    assert x is y and x.Gain == 1.5
    with pytest.raises(AttributeError):
        x.Cover


def test_loaded_objects_are_fully_usable(tmp_path):
    trees = real_trees("binary_named")
    _, back = stored(trees, tmp_path / "batch")
    assert all_records(batch_result(back)) == all_records(batch_result(trees))
    (tree,) = memory_trees(TREE)
    _, (loaded,) = stored([tree], tmp_path / "one")
    loaded.node.Gain = 7.0  # attributes can still be set and read as usual
    assert vars(loaded.node)["Gain"] == 7.0


# ---------------------------------------------------------------------------
# What is not plain is pickled


def tree_with(value):
    (tree,) = memory_trees(TREE)
    tree.node.Gain = value
    return tree


@pytest.mark.parametrize(
    "make",
    [
        lambda: [tree_with(2**70)],
        lambda: [tree_with(1.5 + 2j)],
        lambda: [tree_with("\ud800")],
        lambda: [tree_with(frozenset({1}))],
        lambda: [tree_with(b"bytes")],
        lambda: ["not a module object", tree_with(1.0)],
        lambda: [],
        lambda: (tree_with(1.0),),
    ],
    ids=["big int", "complex", "lone surrogate", "frozenset", "bytes", "first not own",
         "empty list", "tuple"],
)
def test_anything_not_plain_is_pickled_and_comes_back_equal(tmp_path, make):
    obj = make()
    packed, back = stored(obj, tmp_path / "obj")
    assert not packed
    assert exact(back) == exact(obj)


def deep_tree(depth):
    """A chain of `depth` tree positions above TREE, all sharing its root node."""
    (tree,) = memory_trees(TREE)
    for _ in range(depth):
        above = sy.XgbTree(tree.node)
        above.left = tree
        tree = above
    return tree


def test_a_tree_as_deep_as_the_runtime_pickles_is_packed_and_loads(tmp_path):
    tree = deep_tree(800)
    packed, (back,) = stored([tree], tmp_path / "obj")
    assert packed
    depth, node = 0, back.node
    while back.right is None:
        assert back.node is node
        back, depth = back.left, depth + 1
    assert depth == 800 and exact(back) == exact(memory_trees(TREE)[0])


def test_values_nested_deeper_through_shared_ones_than_the_reader_takes_are_pickled(tmp_path):
    """Three chains of 700 tuples, each around a reference to the one before:
    never more than 700 levels written at once, but 2,100 deep, which the
    reader refuses; 1,400 deep is packed."""
    chains = [None]
    for _ in range(3):
        chain = chains[-1]
        for _ in range(700):
            chain = (chain,)
        chains.append(chain)
    tree = deep_tree(1)
    tree.values = chains[1:]
    assert _sylvane_store.pack([tree], fenwix._saving_classes(sy)) is None
    tree.values = chains[1:3]
    packed, (back,) = stored([tree], tmp_path / "obj")
    assert packed
    inner = back.values[1]
    for _ in range(700):
        (inner,) = inner
    assert inner is back.values[0]


def nested_lists(levels):
    """A tree node, then lists nested so that the whole list is `levels`
    deep."""
    nested = []
    for _ in range(levels - 2):
        nested = [nested]
    return [sy.XgbTreeNode(), nested]


def lists_deep(value):
    """How deeply the lists of nested_lists() nest."""
    levels = 1
    value = value[-1]
    while value:
        value, levels = value[0], levels + 1
    return levels + 1


def frames_down(frames, call):
    """call(), made `frames` Python frames below this one."""
    return call() if frames == 0 else frames_down(frames - 1, call)


@pytest.mark.parametrize("levels", [1000, 2000])
@pytest.mark.parametrize("frames", [0, 500])
def test_lists_as_deep_as_the_packed_form_takes_are_packed_wherever_saved(tmp_path, levels,
                                                                           frames):
    """The packed form takes 2,000 levels, however many frames lie below the
    save (on 3.11 the runtime's recursion limit counts them all)."""
    packed, back = frames_down(frames, lambda: stored(nested_lists(levels), tmp_path / "obj"))
    assert packed and type(back[0]) is sy.XgbTreeNode and lists_deep(back) == levels


@pytest.mark.parametrize("value", [lambda: nested_lists(2001), lambda: [deep_tree(5000)]],
                         ids=["lists 2,001 deep", "a tree 5,000 deep"])
def test_deeper_than_the_packed_form_is_pickled_or_refused_plainly(tmp_path, value):
    """Deeper than the packed form takes, the value is pickled; where the
    runtime's pickler cannot write it (RecursionError), save_obj refuses it
    with a PicklingError that says so, and leaves no file."""
    value = value()
    path = tmp_path / "obj"
    try:
        packed, back = stored(value, path)
    except pickle.PicklingError as exc:
        assert "nests deeper than the runtime's pickler writes" in str(exc)
        assert isinstance(exc.__cause__, RecursionError)
        assert os.listdir(str(tmp_path)) == []
    else:
        assert not packed and type(back[0]) is type(value[0])


def test_a_cycle_is_pickled_and_comes_back_as_a_cycle(tmp_path):
    (tree,) = memory_trees(TREE)
    tree.left.left = tree
    packed, (back,) = stored([tree], tmp_path / "obj")
    assert not packed
    assert back.left.left is back


def test_a_class_with_its_own_getstate_is_pickled_and_loads_back(tmp_path, monkeypatch):
    calls = []

    def getstate(self):
        calls.append(self)
        return dict(vars(self))

    monkeypatch.setattr(sy.XgbTreeNode, "__getstate__", getstate, raising=False)
    (tree,) = memory_trees(TREE)
    packed, (back,) = stored([tree], tmp_path / "obj")
    assert not packed and calls and exact(back) == exact(tree)


def registered_reducer(monkeypatch):
    import copyreg

    monkeypatch.setitem(copyreg.dispatch_table, sy.XgbTree, lambda t: (sy.XgbTree, (None,)))


# Ways a caller can make the pickler write a package object as a call of its
# class, which load_obj never makes: save_obj refuses each, leaving no file.
HOOKED = {
    **{hook: lambda monkeypatch, hook=hook: monkeypatch.setattr(
        sy.XgbTree, hook, lambda self, *protocol: (sy.XgbTree, (None,)), raising=False)
       for hook in ["__reduce_ex__", "__reduce__"]},
    **{hook: lambda monkeypatch, hook=hook: monkeypatch.setattr(
        sy.XgbTree, hook, lambda self: ((None,), {}) if "ex" in hook else (None,),
        raising=False) for hook in ["__getnewargs_ex__", "__getnewargs__"]},
    "a copyreg reducer": registered_reducer,
    "a __getstate__ of a list": lambda monkeypatch: monkeypatch.setattr(
        sy.XgbTree, "__getstate__", lambda self: [1], raising=False),
}


@pytest.mark.parametrize("hook", list(HOOKED))
def test_a_package_class_pickled_otherwise_than_by_default_is_refused(tmp_path, monkeypatch,
                                                                      hook):
    HOOKED[hook](monkeypatch)
    with pytest.raises(pickle.PicklingError, match="cannot store a quorlith.sylvane.XgbTree"):
        fenwix.save_obj([tree_with(1.0)], str(tmp_path / "obj"))
    assert os.listdir(str(tmp_path)) == []


class ForeignTree:
    pass


def test_a_foreign_class_bound_under_a_module_name_is_pickled_and_refused(tmp_path, monkeypatch):
    # Not packed under the module's name: pickled by its own, which load_obj would
    # refuse, so save_obj refuses it and leaves no file.
    tree = ForeignTree()
    tree.node = None
    monkeypatch.setattr(sy, "XgbTree", ForeignTree)
    with pytest.raises(pickle.PicklingError, match="would refuse the file it makes: refusing to"
                       " load tests.fenwix"):
        fenwix.save_obj([tree], str(tmp_path / "obj"))
    assert os.listdir(tmp_path) == []


def test_a_class_changed_after_storing_is_restored_as_pickle_would(tmp_path, monkeypatch):
    (tree,) = memory_trees(TREE)
    path = str(tmp_path / "obj")
    fenwix.save_obj([tree], path)
    states = []
    monkeypatch.setattr(sy.XgbTreeNode, "__setstate__", lambda self, state: states.append(state),
                        raising=False)
    (back,) = fenwix.load_obj(path)
    assert [list(state) for state in states] == [list(vars(tree.node))] * 5
    assert vars(back.node) == {}


def test_a_class_name_bound_to_a_non_class_is_refused(tmp_path, monkeypatch):
    path = str(tmp_path / "obj")
    fenwix.save_obj(memory_trees(TREE), path)
    monkeypatch.setattr(sy, "XgbTreeNode", len)
    with pytest.raises(pickle.UnpicklingError, match="refusing to load quorlith.sylvane"):
        fenwix.load_obj(path)


# ---------------------------------------------------------------------------
# Damaged files


@pytest.fixture
def small_packed(tmp_path):
    (tree,) = memory_trees(TREE)
    result = batch_result([tree])
    path = tmp_path / "obj"
    fenwix.save_obj([tree, result], str(path))
    return path, path.read_bytes()


def test_every_truncation_fails_cleanly(small_packed):
    path, data = small_packed
    assert data.startswith(MAGIC)
    for end in range(len(MAGIC), len(data)):
        path.write_bytes(data[:end])
        with pytest.raises(pickle.UnpicklingError, match="damaged object file"):
            fenwix.load_obj(str(path))


def test_trailing_bytes_are_refused(small_packed):
    path, data = small_packed
    path.write_bytes(data + b"\x00")
    with pytest.raises(pickle.UnpicklingError, match="data after the end"):
        fenwix.load_obj(str(path))


@pytest.mark.parametrize(
    "body, message",
    [
        (b"\x07\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "bad length"),  # a list of 2**63 items
        (b"\x0b\x00", "bad object reference"),
        (b"\x0c\x07\x01\x0b\x00", "bad object reference"),  # a list holding itself
        (b"\x06\x00", "text reference out of range"),
        (b"\x05\x02\xff\xfe", "invalid text"),
        (b"\x0a\x63\x00\x00", "unknown class"),
        (b"\x0c\x03" + bytes(8), "memo place before a value"),
        (b"\x63", "unknown tag"),
        (b"\x08\x01" * 5000 + b"\x00", "nested too deeply"),
        # 1,500 tuples deep, then a key of 1,000 more around a reference to
        # them: never more than 1,500 levels read at once, hashed 2,500 deep
        (b"\x07\x02\x0c" + b"\x08\x01" * 1500 + b"\x00\x09\x01" + b"\x08\x01" * 1000
         + b"\x0b\x00\x00", "nested too deeply"),
        (b"\x09\x02\x05\x01a\x00\x06\x00\x00", "repeated key"),
        (b"\x09\x01\x07\x00\x00", "unhashable key"),
        (b"\x0a\x03\x00\x02\x05\x04Gain\x00\x05\x04Name\x00", "unknown or repeated slot"),
        (b"\x0a\x03\x00\x02\x05\x04Gain\x00\x06\x00\x00", "unknown or repeated slot"),
        (b"\x0a\x03\x00\x01\x05\x04Gbin\x00", "unknown or repeated slot"),
    ],
    ids=["huge count", "reference ahead", "cycle", "text ahead", "bad utf-8", "class index",
         "memo on a number", "tag", "deep nesting", "deep through a reference", "repeated key", "unhashable key",
         "slot out of order", "slot twice", "unknown slot"],
)
def test_hostile_data_fails_cleanly(tmp_path, body, message):
    path = tmp_path / "obj"
    path.write_bytes(MAGIC + body)
    with pytest.raises(pickle.UnpicklingError, match=message):
        fenwix.load_obj(str(path))


def test_random_damage_never_crashes_and_fails_only_as_damage(small_packed):
    path, data = small_packed
    (tree,) = memory_trees(TREE)

    def holding_every_name():  # the one-step merge then adds to records it holds
        result = sy.FeatureInteractions()
        result.merge(batch_result([tree]))
        return result

    rng = random.Random(7)
    for _ in range(1500):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(MAGIC), len(damaged))] = rng.randrange(256)
        path.write_bytes(bytes(damaged))
        for load in (fenwix.load_obj, lambda p: load_merged(p, sy.FeatureInteractions()),
                     lambda p: load_merged(p, holding_every_name())):
            try:
                load(str(path))
            except pickle.UnpicklingError:
                pass


# ---------------------------------------------------------------------------
# Each check of the packed reader on each path that carries it: a value read
# (unpack), read past without being made (a merge skips a held record's other
# values), read by the one-step merge, or an object of a class changed since
# it was stored (rebuilt). All rows are read in one process of their own (a
# row that crashed it fails, with the rows after it).

RECORD = bytes([_sylvane_store.CLASS_NAMES.index("FeatureInteraction")])
GAIN = packed_text("Gain")
MARKER = packed_text("MARKER")
BIG = count_bytes(10**6)  # a count far beyond any of these files


def test_tuples_nested_through_a_reference_that_nothing_hashes_load(tmp_path):
    """As "deep through a reference" above, with no key: 2,500 tuples deep,
    which the runtime frees and compares with its guards."""
    path = tmp_path / "obj"
    path.write_bytes(MAGIC + b"\x07\x02\x0c" + b"\x08\x01" * 1500 + b"\x00" + b"\x08\x01" * 1000
                     + b"\x0b\x00")
    inner, outer = fenwix.load_obj(str(path))
    for _ in range(1000):
        (outer,) = outer
    assert outer is inner


def unpacked(data):
    return _sylvane_store.unpack(*fenwix._unpacking(data))


def rebuilt(data):
    """unpacked(data) while the record class has a __getstate__ of its own:
    then its objects are rebuilt the way pickle restores them."""
    sy.FeatureInteraction.__getstate__ = lambda self: None
    try:
        return unpacked(data)
    finally:
        del sy.FeatureInteraction.__getstate__


def merged(data):
    """`data` merged in one step into a result holding a record under ("a",)."""
    return merge_into(data, holding({("a",): record(1.0)}))


def held_record(body=MARKER, record_bytes=None, cut=False):
    """A job's packed result filing one record under ("a",), which nothing
    else refers to, its last slot `body`: a merge into a result holding
    ("a",) reads past it. `record_bytes` replaces the record's head (its
    tag, class and attribute count); with `cut`, the file ends where `body`
    begins."""
    fi = record(1.0)
    fi.SumLeafCoversRight = "MARKER"
    data = _sylvane_store.pack([holding({("a",): fi})], fenwix._saving_classes(sy))
    data = data.replace(MEMO + OBJECT + RECORD + b"\x00", OBJECT + RECORD + b"\x00", 1)
    if record_bytes is not None:
        data = data.replace(OBJECT + RECORD + b"\x00", record_bytes, 1)
    at = data.index(MARKER)
    return data[:at] + body + (b"" if cut else data[at + len(MARKER):])


def collection_claiming(count):
    """held_record(), its collection's mapping claiming `count` entries."""
    data = held_record()
    head = packed_text("interactions") + DICT
    return data.replace(head + b"\x01", head + count, 1)


def mapping_claiming(count, entries):
    """An empty result's packed collection, its mapping claiming `count`
    entries and holding the bytes `entries`."""
    data = _sylvane_store.pack([holding({})], fenwix._saving_classes(sy))
    assert data.endswith(DICT + b"\x00")
    return data[:-1] + count + entries


def objects_nested(depth, name=GAIN):
    """A record whose `name` slot holds a record ... `depth` deep."""
    return (OBJECT + RECORD + b"\x00\x01" + name) * depth + NONE


PACKED = {
    # texts
    **{"a text claiming more than is left, %s" % way: (data, "truncated text", read)
       for way, data, read in [
           ("as a value", MAGIC + STR + b"\x05ab", unpacked),
           ("as a slot's name", MAGIC + OBJECT + RECORD + b"\x00\x01" + STR + b"\x09Ga", unpacked),
           ("read past", held_record(STR + b"\x09ab", cut=True), merged)]},
    "a text's length cut": (MAGIC + STR + b"\x80", "truncated text", unpacked),
    # tags, references and numbers cut
    "nothing after the mark": (MAGIC, "truncated", unpacked),
    "a memo place and nothing more": (MAGIC + MEMO, "truncated", unpacked),
    "a reference cut": (MAGIC + REF + b"\x80", "bad object reference", unpacked),
    # [[], <that list again>], the reference cut: its place 0 is a value's
    "a reference cut after a memo place": (
        MAGIC + LIST + b"\x02" + MEMO + LIST + b"\x00" + REF + b"\x80", "bad object reference",
        unpacked),
    "an int cut": (MAGIC + INT + b"\x01\x02", "truncated number", unpacked),
    "a float cut": (MAGIC + FLOAT + b"\x01\x02", "truncated number", unpacked),
    "a slot's name that is not a text":
        (MAGIC + OBJECT + RECORD + b"\x00\x01" + NONE + NONE, "attribute name expected", unpacked),
    "an object's class cut": (MAGIC + OBJECT, "truncated", unpacked),
    "attributes for a record":
        (MAGIC + OBJECT + RECORD + b"\x01" + packed_text("a") + NONE + b"\x00",
         "attributes for an object without them", unpacked),
    "not packed": (b"QLPACK", "not packed data", unpacked),
    # nesting, each container on its own
    **{"%s nested 5,000 deep" % kind: (MAGIC + body, "nested too deeply", unpacked)
       for kind, body in [("lists", LIST + b"\x01"), ("dicts", DICT + b"\x01" + NONE),
                          ("objects", OBJECT + RECORD + b"\x00\x01" + GAIN)]
       for body in [body * 5000 + NONE]},
    # read one level a native call deeper: without the bound, off the stack
    "tuples nested 150,000 deep":
        (MAGIC + (TUPLE + b"\x01") * 150_000 + NONE, "nested too deeply", unpacked),
    # counts claimed
    **{"%s claiming a million items" % kind: (MAGIC + body + BIG + NONE, "bad length", read)
       for kind, body, read in [
           ("a list", LIST, unpacked), ("a tuple", TUPLE, unpacked), ("a dict", DICT, unpacked),
           ("an object's attributes", OBJECT + RECORD, unpacked),
           ("an object's slots", OBJECT + RECORD + b"\x00", unpacked),
           ("a rebuilt object's attributes", OBJECT + RECORD, rebuilt),
           ("a rebuilt object's slots", OBJECT + RECORD + b"\x00", rebuilt)]},
    # a dict of 2**63 entries: its count doubled wraps to 0
    "a dict claiming 2**63 entries":
        (MAGIC + DICT + b"\x80" * 9 + b"\x01" + NONE, "bad length", unpacked),
    # read past, by the one-step merge
    "a value cut before its tag, read past": (held_record(b"", cut=True), "truncated", merged),
    "a number cut, read past":
        (held_record(INT + b"\x01\x02", cut=True), "truncated number", merged),
    "an unknown tag, read past": (held_record(b"\x63"), "unknown tag", merged),
    "an object's class cut, read past": (held_record(OBJECT, cut=True), "truncated", merged),
    "an unknown class, read past": (held_record(OBJECT + b"\x63"), "unknown class", merged),
    **{"%s nested 5,000 deep, read past" % kind: (held_record(body), "nested too deeply", merged)
       for kind, body in [("lists", LIST + b"\x01" * 1), ("tuples", TUPLE + b"\x01"),
                          ("objects", None)]
       for body in [objects_nested(5000) if body is None else body * 5000 + NONE]},
    "attributes for a record, read past":
        (held_record(OBJECT + RECORD + b"\x01" + packed_text("a") + NONE + b"\x00"),
         "attributes for an object without them", merged),
    **{"%s claiming a million items, read past" % kind:
       (held_record(body + BIG + NONE), "bad length", merged)
       for kind, body in [("a list", LIST), ("a tuple", TUPLE),
                          ("an object's attributes", OBJECT + RECORD)]},
    # the held record itself, and the collection's mapping
    "a held record claiming a million attributes":
        (held_record(record_bytes=OBJECT + RECORD + BIG), "bad length", merged),
    "a held record with attributes":
        (held_record(record_bytes=OBJECT + RECORD + b"\x01" + packed_text("a") + NONE),
         "attributes for an object without them", merged),
    "a collection claiming a million records": (collection_claiming(BIG), "bad length", merged),
    # nothing in its one entry claims: only the mapping's own count tells
    "a collection claiming a million records, its one entry None: None":
        (mapping_claiming(BIG, NONE + NONE), "bad length", merged),
}


def names_hashed_alike():
    """4,096 tuples of ints that the runtime hashes alike: each would be
    compared with every earlier one, and more than 128 are refused."""
    alike = [5 + k * (2**61 - 1) for k in range(4)]
    return itertools.product(alike, repeat=6)


def names_sharing_one_tuple():
    """2,000 tuples sharing one of 50,000 items, packed once: hashing each
    walks it."""
    shared = tuple([None] * 50_000)
    return [(shared, k) for k in range(2000)]


@pytest.mark.parametrize("names, refusal", [
    (names_hashed_alike, "more than 128 keys of one container sharing one hash"),
    (names_sharing_one_tuple, "more work than the file's size allows"),
], ids=["hashed alike", "sharing one tuple"])
def test_names_are_charged_their_hashing_and_comparisons_by_every_reader(names, refusal):
    """Read as a mapping, and as the names a merge files."""
    data = _sylvane_store.pack([holding({name: record(1.0) for name in names()})],
                               fenwix._saving_classes(sy))
    for read in (unpacked, lambda data: merge_into(data, sy.FeatureInteractions())):
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            read(data)


def test_at_most_128_names_share_a_hash_in_every_reader():
    """Names that share one hash (7-tuples of -1 and -2, 128 of them) load
    and merge; two more names of that hash are refused."""
    alike = list(itertools.product((-1, -2), repeat=7))
    more = [(-(2**61 + 1),) * 7, (-(2**61 + 1),) * 6 + (-1,)]
    for names, refused in ((alike, False), (alike + more, True)):
        assert len({hash(name) for name in names}) == 1
        data = _sylvane_store.pack([holding({name: record(1.0) for name in names})],
                                   fenwix._saving_classes(sy))
        for read in (unpacked, lambda data: merge_into(data, sy.FeatureInteractions())):
            if refused:
                with pytest.raises(pickle.UnpicklingError,
                                   match="more than 128 keys of one container sharing one hash"):
                    read(data)
            else:
                read(data)


@pytest.fixture(scope="module")
def packed_read():
    return read_rows_alone(__name__, "PACKED")


@pytest.mark.parametrize("name", list(PACKED))
def test_each_check_refuses_on_each_path(packed_read, name):
    assert_row(packed_read, name, PACKED[name][1])


# ---------------------------------------------------------------------------
# A damaged result file merged into a result


def with_first_record(result, make):
    """`result` with its first record replaced by `make(record)`."""
    first = next(iter(result.interactions))
    result.interactions[first] = make(result.interactions[first])
    return result


def text_for_gain(record):
    record.Gain = "not a number"
    return record


def packed_result(result):
    data = _sylvane_store.pack([result], fenwix._saving_classes(sy))
    assert data is not None and data.startswith(MAGIC)
    return data


# Each makes, from one result, the bytes of a damaged file of it: the first
# record holds a text for a number or is replaced by a tree, then the file is
# cut short; or the file is cut at some point.
MERGE_DAMAGE = {
    "text for a number, cut": lambda r: packed_result(with_first_record(r, text_for_gain))[:-3],
    "tree for a record, cut":
        lambda r: packed_result(with_first_record(r, lambda fi: memory_trees(TREE)[0]))[:-3],
    "trailing byte": lambda r: packed_result(r) + b"\x00",
    **{"cut at {:.1%}".format(at): (lambda at: lambda r: (lambda d: d[:int(len(d) * at)])(
        packed_result(r)))(at) for at in (0.3, 0.6, 0.9, 0.999)},
}


def holding_every_name_of(trees):
    """A result that holds a record of every name the trees' result holds."""
    target = sy.FeatureInteractions()
    target.merge(batch_result(trees))
    return target


def merge_into(data, target):
    return _sylvane_store.merge_into(*fenwix._unpacking(data), target)


@pytest.mark.parametrize("damage", list(MERGE_DAMAGE))
def test_a_damaged_file_is_refused_before_the_merge_changes_the_result(damage):
    trees = real_trees("binary_named")
    data = MERGE_DAMAGE[damage](batch_result(trees))
    with pytest.raises(pickle.UnpicklingError, match="damaged object file") as loading:
        _sylvane_store.unpack(*fenwix._unpacking(data))
    for target in (holding_every_name_of(trees), sy.FeatureInteractions()):
        before = exact(target)
        with pytest.raises(pickle.UnpicklingError) as merging:
            merge_into(data, target)
        assert str(merging.value) == str(loading.value)
        assert exact(target) == before


def test_random_damage_to_a_real_result_is_refused_before_the_merge_changes_it():
    trees = real_trees("binary_named")
    data = packed_result(batch_result(trees))
    target = holding_every_name_of(trees)
    before = exact(target)
    rng = random.Random(2207)
    refused = 0
    for _ in range(300):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(MAGIC), len(damaged))] = rng.randrange(256)
        damaged = bytes(damaged)
        try:
            _sylvane_store.unpack(*fenwix._unpacking(damaged))
        except pickle.UnpicklingError as exc:
            loading = str(exc)
        else:
            continue  # readable: what merging it does is merge's own
        refused += 1
        with pytest.raises(pickle.UnpicklingError) as merging:
            merge_into(damaged, target)
        assert str(merging.value) == loading
        assert exact(target) == before
    assert refused > 100  # the seed damages most files past reading


class SecondFileDamaged:
    """The real pool; once it has finished, every result file but the first
    is replaced by `damage` of its own result."""

    def __init__(self, damage):
        self.pool = fenwix.small_job_pool(processes=3)
        self.damage, self.dests = damage, []

    def submit_tryget(self, **job):
        if job["kwargs"]["dests_path"] not in self.dests:  # a batch may be submitted again
            self.dests.append(job["kwargs"]["dests_path"])
        self.pool.submit_tryget(**job)

    def finish(self):
        self.pool.finish()
        for path in self.dests[1:]:
            (result,) = fenwix.load_obj(path)
            with open(path, "wb") as f:
                f.write(self.damage(result))


@pytest.mark.parametrize("damage", ["text for a number, cut", "tree for a record, cut"])
def test_a_damaged_second_result_fails_the_collection_as_damage(tmp_path, monkeypatch, damage):
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    pools = []

    def pool(**kwargs):
        pools.append(SecondFileDamaged(MERGE_DAMAGE[damage]))
        return pools[-1]

    monkeypatch.setattr(sy, "small_job_pool", pool)
    m = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 15, -1)
    with pytest.raises(pickle.UnpicklingError, match="damaged object file"):
        m.get_feature_interactions(str(tmp_path), -1, -1)
    assert len(pools[0].dests) == 3
    assert os.listdir(str(tmp_path)) == []


# ---------------------------------------------------------------------------
# The driver's one-step load and merge


def batch_files(tmp_path, trees, size):
    paths = []
    for k in range(0, len(trees), size):
        path = str(tmp_path / "r{}".format(k))
        fenwix.save_obj([batch_result(trees[k:k + size])], path)
        paths.append(path)
    return paths


def merged_one_by_one(paths):
    result = sy.FeatureInteractions()
    for path in paths:
        for part in fenwix.load_obj(path):
            result.merge(part)
    return result


def test_one_step_merge_equals_loading_and_merging(tmp_path):
    paths = batch_files(tmp_path, real_trees("multiclass_named"), 4)
    expected = merged_one_by_one(paths)
    result = sy.FeatureInteractions()
    for path in paths:
        assert load_merged(path, result) == (True, None)
    assert all_records(result) == all_records(expected)
    assert list(result.interactions) == list(expected.interactions)


def test_one_step_merge_adds_any_numbers_in_order(tmp_path):
    (tree,) = memory_trees(TREE)
    first, second = batch_result([tree]), batch_result([tree])
    second.interactions[("a",)].Gain = 2  # an int added to a float
    second.interactions[("a", "b")].Cover = 2**80  # too big to pack: pickled
    paths = [str(tmp_path / "1"), str(tmp_path / "2")]
    fenwix.save_obj([first], paths[0])
    fenwix.save_obj([second], paths[1])
    result = sy.FeatureInteractions()
    assert load_merged(paths[0], result) == (True, None)
    merged, loaded = load_merged(paths[1], result)
    assert not merged and exact(loaded) == exact([second])
    (extra,) = loaded
    result.merge(extra)
    assert all_records(result) == all_records(merged_one_by_one(paths))


def forgets_last(result, names):
    """A sum whose addition drops the file's last name from the result."""
    del result.interactions[names[-1]]


def adds_a_record(result, names):
    """A sum whose addition files a record of its own under a name new to the
    result that the file holds too."""
    fi = sy.FeatureInteraction([], 0.0, 0.0, 0.0, 0, 0)
    result.interactions[names[-1]] = fi


@pytest.mark.parametrize("change", [forgets_last, adds_a_record])
def test_one_step_merge_sees_the_names_a_callers_sum_leaves(tmp_path, change):
    """The caller's own sum, met first, changes which names the result holds:
    every later record of the file is merged into the result as it stands
    then, as loading the file and merging it does."""
    (tree,) = memory_trees(TREE)
    path = str(tmp_path / "part")
    fenwix.save_obj([batch_result([tree])], path)

    def prepared():
        result = batch_result([tree])
        names = list(result.interactions)
        if change is adds_a_record:
            del result.interactions[names[-1]]

        class Sum(float):
            def __iadd__(self, other):
                change(result, names)
                return float(self) + other

        first = result.interactions[names[0]]
        first.Gain = Sum(first.Gain)
        return result

    expected = prepared()
    for part in fenwix.load_obj(path):
        expected.merge(part)
    result = prepared()
    merged, loaded = load_merged(path, result)
    if not merged:
        (part,) = loaded
        result.merge(part)
    assert list(result.interactions) == list(expected.interactions)
    assert all_records(result) == all_records(expected)


def test_one_step_merge_sees_the_names_a_finaliser_leaves(tmp_path):
    """A finaliser that the collector runs while the file's objects are made
    drops a name that the result held when the file's first record was read:
    that record is then merged as new, as it is when the file is loaded first
    and merged after. The collector is set to run at each of the first few
    allocations in turn, so that the finaliser lands inside the merge."""
    (tree,) = memory_trees(TREE)
    path = str(tmp_path / "part")
    fenwix.save_obj([batch_result([tree])], path)
    expected = batch_result([tree])
    first = list(expected.interactions)[0]
    del expected.interactions[first]
    for part in fenwix.load_obj(path):
        expected.merge(part)

    other = list(expected.interactions)[0]
    landed = 0
    threshold = gc.get_threshold()
    for allocations in range(1, 12):
        result = batch_result([tree])
        before = result.interactions[other].Gain
        ran = []

        class Drops:
            def __del__(self):
                # Before the merge changed any sum: inside its reading.
                ran.append(result.interactions[other].Gain == before)
                result.interactions.pop(first, None)

        store, arguments = fenwix._merge_step(path)
        gc.collect()
        cycle = Drops()
        cycle.me = cycle
        del cycle
        gc.set_threshold(allocations)
        try:
            merged = store.merge_into(*arguments, result)
            during = ran == [True]
        finally:
            gc.set_threshold(*threshold)
        gc.collect()
        if not during:
            continue  # the collector ran after the merge: nothing to compare
        landed += 1
        if not merged:
            (part,) = store.unpack(*arguments)
            result.merge(part)
        assert list(result.interactions) == list(expected.interactions), allocations
        assert all_records(result) == all_records(expected), allocations
    if not landed and sys.version_info >= (3, 12):
        pytest.skip("the collector runs inside an allocation on 3.11 only")
    assert landed


def holding_a_new_record(record):
    """A collection holding `record` under a name new to an empty result."""
    part = sy.FeatureInteractions()
    part.interactions[("new",)] = record
    return [part]


@pytest.mark.parametrize(
    "obj",
    [lambda: [sy.FeatureInteractions(), sy.FeatureInteractions()], lambda: memory_trees(TREE),
     # a record the result would keep, which later merges could not add to
     lambda: holding_a_new_record({"Gain": 1.0, "Cover": 1.0}),
     lambda: holding_a_new_record(sy.FeatureInteraction([], None, 1.0, 0.0, 0, 0))],
    ids=["two collections", "trees", "a new record that is a dict",
         "a new record whose Gain is None"],
)
def test_one_step_merge_hands_back_other_shapes_untouched(tmp_path, obj):
    value = obj()
    path = str(tmp_path / "obj")
    fenwix.save_obj(value, path)
    result = sy.FeatureInteractions()
    merged, loaded = load_merged(path, result)
    assert not merged and exact(loaded) == exact(value)
    assert result.interactions == {}


def test_driver_result_is_the_same_whichever_way_results_are_loaded(tmp_path, monkeypatch):
    def collect():
        model = sy.XgbModelParser().get_xgb_model_from_file(
            os.path.join(DATA_DIR, "multiclass_named.txt"), -1)
        return model.get_feature_interactions(str(tmp_path), -1, -1)

    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    one_step = collect()
    loads = []

    def load_obj(path):
        loads.append(path)
        return fenwix.load_obj(path)

    monkeypatch.setattr(sy, "load_obj", load_obj)
    one_by_one = collect()
    assert loads
    assert list(one_step.interactions) == list(one_by_one.interactions)
    assert all_records(one_step) == all_records(one_by_one)
    assert os.listdir(str(tmp_path)) == []


# The packed form's nesting bound (format.hpp's kMaxNesting): as deep as the
# packed writer goes before it pickles instead.
PACKED_NESTING = 2000


@pytest.mark.parametrize("kind, level", [("lists", LIST + b"\x01"), ("tuples", TUPLE + b"\x01"),
                                         ("dicts", DICT + b"\x01" + NONE)])
def test_packed_values_exactly_as_deep_as_the_bound_load_and_one_level_more_is_refused(
        kind, level):
    assert unpacked(MAGIC + level * PACKED_NESTING + NONE) is not None
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        unpacked(MAGIC + level * (PACKED_NESTING + 1) + NONE)


def key_around_a_reference(inner, outer):
    """[T, {K: None}]: T `inner` tuples deep (memoized), K `outer` tuples
    around a reference to T: never more than inner + 1 levels read at once,
    K hashed inner + outer deep."""
    return (MAGIC + LIST + b"\x02" + MEMO + (TUPLE + b"\x01") * inner + NONE
            + DICT + b"\x01" + (TUPLE + b"\x01") * outer + REF + b"\x00" + NONE)


def test_a_packed_key_hashed_exactly_as_deep_as_the_bound_loads_and_one_level_more_is_refused():
    inner = PACKED_NESTING - 2
    held, mapping = unpacked(key_around_a_reference(inner, 2))
    assert list(mapping) == [((held,),)]
    with pytest.raises(pickle.UnpicklingError, match="nested too deeply"):
        unpacked(key_around_a_reference(inner, 3))
