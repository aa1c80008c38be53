"""Dumps written by the real xgboost package (tests/data/make_dumps.py): the
native module must read and walk them exactly as the plain-Python reference
does, record for record and bit for bit."""

import json
import os

import pytest
from hypothesis import given, settings, strategies as st

import quorlith.sylvane as native

from . import reference
from .conftest import DATA_DIR, all_records, leaf, reference_collection, split

MODELS = ["binary_named", "regression_plain", "multiclass_named"]
# (maxDeepening, maxInteractionDepth)
LIMITS = [(-1, -1), (0, -1), (1, 2), (2, 1), (0, 0), (3, -1)]


def dump_file(name):
    return os.path.join(DATA_DIR, name + ".txt")


def dump_texts(name):
    with open(os.path.join(DATA_DIR, name + ".json")) as f:
        return json.load(f)


def read(module, name, reader):
    parser = module.XgbModelParser()
    if reader == "file":
        return parser.get_xgb_model_from_file(dump_file(name), -1)
    return parser.get_xgb_model_from_memory(dump_texts(name), -1)


def exact(value):
    return value.hex() if isinstance(value, float) else value


def node_fields(node):
    return tuple(exact(v) for v in vars(node).values()) + (tuple(vars(node)),)


def flatten(tree):
    """Every node of a tree, depth first, left before right."""
    rows = [node_fields(tree.node)]
    for child in (tree.left, tree.right):
        if child is not None:
            rows.extend(flatten(child))
    return rows


@pytest.mark.parametrize("reader", ["file", "memory"])
@pytest.mark.parametrize("name", MODELS)
def test_models_read_alike(name, reader):
    mine, theirs = read(native, name, reader), read(reference, name, reader)
    assert type(mine) is native.XgbModel
    assert len(mine.XgbTrees) == len(theirs.XgbTrees) > 0
    for a, b in zip(mine.XgbTrees, theirs.XgbTrees):
        assert type(a) is native.XgbTree and type(a.node) is native.XgbTreeNode
        assert flatten(a) == flatten(b)


def test_reader_differences_on_real_dumps():
    # regression_plain holds two one-leaf trees between larger ones
    from_file = read(native, "regression_plain", "file")
    from_memory = read(native, "regression_plain", "memory")
    assert len(from_memory.XgbTrees) == 10 and len(from_file.XgbTrees) == 8
    one_leaf = [k for k, t in enumerate(from_memory.XgbTrees) if t.node.IsLeaf]
    assert one_leaf == [4, 5]
    kept = [t for t in from_memory.XgbTrees if not t.node.IsLeaf]
    assert [flatten(t) for t in kept] == [flatten(t) for t in from_file.XgbTrees]


def test_feature_named_with_leaf_reads():
    model = read(native, "binary_named", "file")
    features = set()
    stack = list(model.XgbTrees)
    while stack:
        tree = stack.pop()
        features.add(tree.node.Feature)
        stack.extend(t for t in (tree.left, tree.right) if t is not None)
    assert "leaf_area" in features and len(model.XgbTrees) == 12


@pytest.mark.parametrize("limits", LIMITS, ids=str)
@pytest.mark.parametrize("name", MODELS)
def test_walks_alike(name, limits):
    max_deepening, max_depth = limits
    mine, theirs = read(native, name, "memory"), read(reference, name, "memory")
    native_total, reference_total = native.FeatureInteractions(), reference.FeatureInteractions()
    for k, (a, b) in enumerate(zip(mine.XgbTrees, theirs.XgbTrees)):
        memo_a, memo_b, chain_a, chain_b = [], [], [], []
        got = native.collect_feature_interaction(
            a, k, memo_a, chain_a, 0, 0, 1.0, 0.0, 0, max_deepening, max_depth, None)
        want = reference.collect_feature_interaction(
            b, k, memo_b, chain_b, 0, 0, 1.0, 0.0, 0, max_deepening, max_depth, None)
        assert type(got) is native.FeatureInteractions
        assert all(type(fi) is native.FeatureInteraction for fi in got.interactions.values())
        assert all_records(got) == all_records(want)
        assert memo_a == memo_b
        assert [node_fields(n) for n in chain_a] == [node_fields(n) for n in chain_b]
        native_total.merge(got)
        reference_total.merge(want)
    assert all_records(native_total) == all_records(reference_total)


@pytest.mark.parametrize("name", MODELS)
def test_collection_end_to_end(name, tmp_path):
    """The native driver on the package's pool against the reference walk."""
    model = read(native, name, "file")
    result = model.get_feature_interactions(str(tmp_path), -1, -1)
    expected = reference_collection(read(reference, name, "file"), str(tmp_path), -1, -1)
    assert all_records(result) == all_records(expected)
    assert os.listdir(tmp_path) == []


# Lines built from fragments of the dump syntax, well-formed or not, so that a
# native line scanner meets the corners of the two patterns.
FRAGMENTS = st.sampled_from([
    "0", "12", "7", ":", "[", "]", "<", "=", ",", " ", "\t", "leaf", "leaf=", "cover=",
    ",cover=", "yes=", ",no=", ",missing=", ",gain=", "f1", "a b", "-", ".", "e", "1.5",
    "-0.25", "1e-3", "inf", "nan", "_", "+", "x", "é", "\u0663", "\uff11", "\xa0", "\u2003",
])


@st.composite
def dump_lines(draw):
    shape = draw(st.sampled_from(["leaf", "split", "free"]))

    def text():
        return "".join(draw(st.lists(FRAGMENTS, max_size=4)))

    if shape == "leaf":
        return "{}:leaf={},cover={}".format(text(), text(), text())
    if shape == "split":
        return "{}:[{}<{}]{}yes={},no={},missing={},gain={},cover={}".format(
            text(), text(), text(), draw(st.sampled_from([" ", "\t", "", "  "])),
            text(), text(), text(), text(), text())
    return text() + text() + text()


def parse_outcome(module, line):
    try:
        node = module.XgbModelParser().parse_xgb_tree_node(line)
    except ValueError:
        return "ValueError"
    return None if node is None else node_fields(node)


@settings(max_examples=400, deadline=None)
@given(dump_lines())
def test_line_parsing_alike(line):
    assert parse_outcome(native, line) == parse_outcome(reference, line)


@st.composite
def random_trees(draw):
    """A tree text over few features (so that names and chains meet often),
    its nodes numbered at random, with values of many digits (so that the
    order of the sums shows)."""
    numbers = iter(draw(st.permutations(range(1, 64))))
    values = st.floats(-1e3, 1e3, allow_nan=False).map(repr)
    covers = st.floats(1e-3, 1e4).map(repr)
    lines = []

    def grow(number, depth):
        if depth == 5 or (depth > 0 and draw(st.booleans())):
            lines.append(leaf(number, draw(values), draw(covers)))
            return
        yes, no = next(numbers), next(numbers)
        lines.append(split(number, draw(st.sampled_from("abc")), yes, no, draw(values),
                           draw(covers)))
        grow(yes, depth + 1)
        grow(no, depth + 1)

    grow(0, 0)
    return "\n".join(lines)


@settings(max_examples=200, deadline=None)
@given(st.lists(random_trees(), min_size=1, max_size=3), st.integers(-1, 3), st.integers(-1, 3))
def test_generated_trees_walk_alike(texts, max_deepening, max_depth):
    mine = native.XgbModelParser().get_xgb_model_from_memory(texts, -1)
    theirs = reference.XgbModelParser().get_xgb_model_from_memory(texts, -1)
    got, want = native.FeatureInteractions(), reference.FeatureInteractions()
    for k, (a, b) in enumerate(zip(mine.XgbTrees, theirs.XgbTrees)):
        assert flatten(a) == flatten(b)
        got.merge(native.collect_feature_interaction(
            a, k, None, [], 0, 0, 1.0, 0.0, 0, max_deepening, max_depth, None))
        want.merge(reference.collect_feature_interaction(
            b, k, None, [], 0, 0, 1.0, 0.0, 0, max_deepening, max_depth, None))
    assert all_records(got) == all_records(want)
