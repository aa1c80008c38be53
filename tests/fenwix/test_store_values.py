"""What save_obj writes, load_obj gives back: every kind of value a caller
may store through the package's store, in the pickled and the packed form,
loads back equal, with the same objects shared and the same cycles. Sizes
around the pickler's batches of 1,000 items and its 64 KB frames are here,
as are the package's own classes and records."""

import math

import pytest

import quorlith.fenwix as fenwix
import quorlith.messages as messages
from quorlith import _sylvane_store
import quorlith.sylvane as sy

from .store_files import assert_same
from .support import TREE

MAGIC = _sylvane_store.MAGIC


def interaction(**slots):
    record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    for name, value in slots.items():
        setattr(record, name, value)
    return record


def histogram(**attributes):
    made = sy.SplitValueHistogram.__new__(sy.SplitValueHistogram)
    vars(made).update(attributes)
    return made


def items(n):
    return [("x%d" % k) if k % 2 else k for k in range(n)]


SIZES = [0, 1, 3, 4, 999, 1000, 1001, 2500]
SIZED = {
    "list": lambda n: items(n),
    "tuple": lambda n: tuple(items(n)),
    "dict": lambda n: {k: ("v", k) for k in items(n)},
    "set": lambda n: set(items(n)),
    "frozenset": lambda n: frozenset(items(n)),
}


def list_holding_itself():
    value = [1]
    value.append(value)
    return value


def dict_holding_itself():
    value = {"name": 1}
    value["self"] = value
    return value


def tuple_and_dict():
    value = {"name": 1}
    value["pair"] = (value, "y")
    return value


def tuple_around_a_list_around_it():
    inner = []
    value = (inner, "t")
    inner.append(value)
    return value


def frozenset_around_an_object_around_it():
    made = histogram()
    value = frozenset([made, 1, "x"])
    made.back = value
    return value


def objects_pointing_at_their_parent():
    parent = sy.XgbTree(None)
    parent.children = [sy.XgbTree(None), sy.XgbTree(None)]
    for child in parent.children:
        child.parent = parent
    return [parent, parent.children[1]]


def shared_objects():
    shared_list, shared_tuple, shared_dict = [1, "a"], (2.5, "b"), {"k": None}
    return [shared_list, shared_list, {"x": shared_list, "t": shared_tuple}, shared_tuple,
            (shared_dict, shared_dict), shared_dict]


def nested(levels):
    """Lists, tuples and dicts in turn, `levels` deep, each level beside a
    set or a frozenset."""
    value = None
    for level in range(levels):
        if level % 3 == 0:
            value = [value, {level}]
        elif level % 3 == 1:
            value = (value, frozenset({level}))
        else:
            value = {"k": value}
    return value


def confusion_matrix():
    return messages.ConfusionMatrix(["a", "b"], [[1, 2], [3, 4]], [3, 7], [4, 6], None)


def roc():
    shared = confusion_matrix()
    return messages.ROC(0.5, 0.4, [0.1, 0.9], [shared, confusion_matrix()], shared)


def full_interaction():
    return interaction(Name=("a", "b"), Depth=1, Gain=1.5, Cover=2.0, HasLeafStatistics=True,
                       SumLeafValuesLeft=0.25, SumLeafCoversLeft=1.0, SumLeafValuesRight=-0.5,
                       SumLeafCoversRight=3.0,
                       SplitValueHistogram=histogram(values={1.5: [2, (3, "x")]}))


def model_trees():
    return sy.XgbModelParser().get_xgb_model_from_memory([TREE, TREE], -1).XgbTrees


def result():
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE, TREE], -1)
    made = sy.FeatureInteractions()
    for k, tree in enumerate(model.XgbTrees):
        made.merge(sy.collect_feature_interaction(tree, k, None, [], 0, 0, 1.0, 0.0, 0, -1, -1,
                                                  None))
    return [made]


VALUES = {
    "None": lambda: None,
    "bools": lambda: [True, False],
    "ints": lambda: [0, 1, 255, 256, 65535, 65536, -1, -255, -256, -65536, 2**31 - 1, 2**31,
                     -2**31, -2**31 - 1, 2**63, 2**64, -2**64, -2**1000, 2**1000 + 1],
    "floats": lambda: [0.0, -0.0, 1.5, math.nan, math.inf, -math.inf, 5e-324,
                       1.7976931348623157e308],
    "complex": lambda: [1 + 2j, complex(-0.0, math.inf), complex(math.nan, 0.0)],
    "empty str": lambda: "",
    "non-ASCII str": lambda: "naïve ∑ \u00e9\u0301 \U0001f600",
    "lone surrogates": lambda: ["\ud800", "a\udfffb", "\udc80"],
    "str over 64 KB": lambda: "x" * 70_000,
    "non-ASCII str over 64 KB": lambda: "\u00e9" * 40_000,
    "empty bytes": lambda: b"",
    "short bytes": lambda: bytes(range(256)),
    "bytes over 64 KB": lambda: b"\x00\xff" * 35_000,
    "bytearrays": lambda: [bytearray(), bytearray(b"ab"), bytearray(70_000)],
    "nesting, 200 levels": lambda: nested(200),
    "nesting, mixed": lambda: {"a": [1, (2, frozenset({3})), {"b": {4.5}}], "c": ((), [], {}),
                               (1, ("x", None)): [set(), frozenset()]},
    "shared objects": shared_objects,
    "a list holding itself": list_holding_itself,
    "a dict holding itself": dict_holding_itself,
    "a cycle through a tuple and a dict": tuple_and_dict,
    "a tuple holding a list that holds the tuple": tuple_around_a_list_around_it,
    "a frozenset holding an object whose attribute is that frozenset":
        frozenset_around_an_object_around_it,
    "objects pointing at their parent": objects_pointing_at_their_parent,
    "ranges": lambda: [range(0), range(5), range(10, 0, -2), range(-3, 10**20, 7)],
    "slices": lambda: [slice(1, 2, 3), slice(None), slice(None, 5, None), slice("a", "b"),
                       slice(("t", 1), 2.5, None)],
    "the package's classes": lambda: [sy.FeatureInteraction, sy.XgbTree, sy.FeatureInteractions,
                                      messages.ConfusionMatrix, messages.ROC],
    "objects with attributes": lambda: {"h": histogram(values={1.5: [2, (3, "x")], "k": {}}),
                                        "t": sy.XgbTree(None)},
    "objects with slots": lambda: {"full": full_interaction(), "some": interaction(Gain=1.0),
                                   "none": interaction()},
    "message records": lambda: {"roc": roc(), "cm": confusion_matrix()},
    "packed: records with slots": lambda: [full_interaction(), interaction(Gain=2.0, Cover=0.0)],
    "packed: shared records": lambda: [full_interaction()] * 3,
    "packed: a model's trees": model_trees,
    "packed: a result": result,
}
VALUES.update({
    "%s of %d" % (kind, n): (lambda make=make, n=n: make(n))
    for kind, make in SIZED.items() for n in SIZES
})


def round_trip(tmp_path, value):
    path = str(tmp_path / "value")
    fenwix.save_obj(value, path)
    with open(path, "rb") as f:
        packed = f.read().startswith(MAGIC)
    return fenwix.load_obj(path), packed


@pytest.mark.parametrize("name", list(VALUES))
def test_what_save_obj_writes_loads_back_the_same(tmp_path, name):
    value = VALUES[name]()
    back, packed = round_trip(tmp_path, value)
    assert packed == name.startswith("packed:")
    assert_same(value, back)


@pytest.mark.parametrize("cls, state", [
    (sy.FeatureInteraction, lambda obj: (None, {name: getattr(obj, name)
                                               for name in type(obj).__slots__
                                               if hasattr(obj, name)})),
    (sy.XgbTree, lambda obj: dict(vars(obj))),
], ids=["slots", "attributes"])
def test_a_package_class_with_the_caller_getstate_loads_back(tmp_path, monkeypatch, cls, state):
    monkeypatch.setattr(cls, "__getstate__", state, raising=False)
    if cls is sy.FeatureInteraction:
        value = [full_interaction(), interaction(Gain=1.0)]
    else:
        value = list(model_trees())
    back, packed = round_trip(tmp_path, value)
    assert not packed
    assert_same(value, back)

