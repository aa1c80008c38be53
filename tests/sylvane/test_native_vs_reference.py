"""The in-place file read and the native walk against the plain-Python
reference on generated dumps, and the nodes that the in-place read makes."""

import gc
import math
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap
import weakref

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import quorlith.sylvane as sy

from . import reference
from .conftest import all_records, leaf, split, top_call, tree_text

# Names that collide in interactions, contain "leaf", hold blanks or the
# split marker, or are not ASCII (which the generic pattern path reads).
FEATURES = ["f0", "f1", "f2", "leaf_area", "x y", "a<b", "é"]

number_texts = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.floats(allow_nan=False, allow_infinity=False, width=32).map("{:.9g}".format),
    st.integers(-(10**20), 10**20).map(str),
    st.sampled_from(["0", "-0", "0.0", "-0.0", "1e-05", "1E+3", ".5", "5.", "inf", "-inf"]),
)
cover_texts = st.one_of(number_texts, st.integers(1, 5000).map(str))


@st.composite
def tree_lines(draw):
    """One tree as a dump writes it: nodes numbered breadth first, written
    depth first with their depth's indentation."""
    kinds = {}
    depth_of = {0: 0}
    queue = [0]
    next_number = 1
    while queue:
        number = queue.pop(0)
        depth = depth_of[number]
        if depth < 6 and next_number < 60 and draw(st.booleans()):
            kinds[number] = (next_number, next_number + 1)
            for child in kinds[number]:
                depth_of[child] = depth + 1
                queue.append(child)
            next_number += 2
        else:
            kinds[number] = None
    indent = draw(st.sampled_from(["\t", " ", ""]))
    # what str.strip() removes after a line, or not ("\xa0" is no ASCII blank)
    trails = st.sampled_from(["", "", " ", "\x0b", "\x1c\t", "\xa0"])
    lines = []

    def write(number):
        pad = indent * depth_of[number]
        children = kinds[number]
        if children is None:
            lines.append(pad + "{}:leaf={},cover={}{}".format(
                number, draw(number_texts), draw(cover_texts), draw(trails)))
            return
        yes, no = children
        lines.append(pad + "{}:[{}<{}] yes={},no={},missing={},gain={},cover={}{}".format(
            number, draw(st.sampled_from(FEATURES)), draw(number_texts), yes, no, yes,
            draw(number_texts), draw(cover_texts), draw(trails)))
        write(yes)
        write(no)

    write(0)
    return lines


@st.composite
def dumps(draw):
    trees = draw(st.lists(tree_lines(), min_size=1, max_size=4))
    line_end = draw(st.sampled_from(["\n", "\r\n"]))
    text = []
    for k, lines in enumerate(trees):
        text.append("booster[{}]:".format(k))
        text.extend(lines)
        if draw(st.booleans()):
            text.append(draw(st.sampled_from(["", "  ", "\t"])))
    return line_end.join(text) + draw(st.sampled_from([line_end, ""]))


def exact(value):
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    return type(value).__name__, value


def node_fields(node):
    return [(name, exact(value)) for name, value in vars(node).items()]


def shape(tree):
    """A tree's nodes in preorder, with where each subtree ends."""
    if tree is None:
        return [None]
    return [node_fields(tree.node)] + shape(tree.left) + shape(tree.right)


def read(module, path, max_trees):
    parser = module.XgbModelParser()
    try:
        model = parser.get_xgb_model_from_file(path, max_trees)
    except Exception as exc:  # the conversions' own errors, text included
        return type(exc).__name__, str(exc)
    if model is None:
        return None
    table = {number: node_fields(node) for number, node in parser.xgbNodeList.items()}
    return [shape(tree) for tree in model.XgbTrees], table


def written(text):
    handle, path = tempfile.mkstemp(suffix=".txt")
    with os.fdopen(handle, "wb") as f:
        f.write(text.encode("utf-8"))
    return path


GENERATED = settings(max_examples=60, deadline=None,
                     suppress_health_check=[HealthCheck.too_slow])


class TestFileRead:
    @GENERATED
    @given(dumps(), st.sampled_from([-1, 0, 1, 2]))
    def test_generated_dump_reads_as_the_reference_reads_it(self, text, max_trees):
        path = written(text)
        try:
            assert read(sy, path, max_trees) == read(reference, path, max_trees)
        finally:
            os.remove(path)

    @pytest.mark.parametrize("bad", [
        "3:leaf=abc,cover=1",           # float() fails mid-file
        "3:[f0<0.5] yes=4,no=5",        # matches neither pattern
        "3:leaf=1,cover=1e99999999x",   # a conversion the runtime refuses
        "\x85 3:leaf=1,cover=2 \u2003",  # stripped of non-ASCII blanks
    ])
    def test_unusual_line_mid_file(self, bad):
        text = tree_text("booster[0]:", split(0, "f0", 1, 2, 1.0, 4.0), leaf(1, 0.1, 2.0),
                         leaf(2, 0.2, 2.0), "booster[1]:", split(0, "f1", 1, 2, 1.0, 4.0),
                         leaf(1, 0.1, 2.0), leaf(2, 0.2, 2.0), bad)
        path = written(text)
        try:
            assert read(sy, path, -1) == read(reference, path, -1)
        finally:
            os.remove(path)


class TestReadNodes:
    """Nodes of the in-place read hold their attributes in a dictionary made
    whole; they must behave as nodes made by the class."""

    @pytest.fixture
    def path(self, tmp_path):
        path = tmp_path / "dump.txt"
        path.write_text(tree_text("booster[0]:", split(0, "leaf_area", 1, 2, 3.5, 10.0),
                                  "\t" + leaf(1, 0.5, 4.0), "\t" + leaf(2, -0.5, 6.0)))
        return str(path)

    @pytest.fixture
    def tree(self, path):
        (tree,) = sy.XgbModelParser().get_xgb_model_from_file(path, -1).XgbTrees
        return tree

    def test_attributes_in_constructor_order(self, tree):
        order = list(vars(sy.XgbTreeNode()))
        for node in (tree.node, tree.left.node, tree.right.node):
            assert list(vars(node)) == order

    def test_attributes_change_like_any_instance(self, tree):
        node = tree.left.node
        node.Extra = [1]
        del node.Gain
        node.Cover += 1.0
        assert vars(node)["Extra"] == [1]
        assert not hasattr(node, "Gain")
        assert node.Cover == 5.0
        assert tree.right.node.Gain == 0.0  # nodes share no state

    def test_pickled_and_back(self, tree):
        copy = pickle.loads(pickle.dumps(tree))
        assert shape(copy) == shape(tree)

    def test_cycle_through_a_read_node_is_collected(self, path):
        (tree,) = sy.XgbModelParser().get_xgb_model_from_file(path, -1).XgbTrees
        assert gc.is_tracked(tree.node)
        tree.node.owner = tree
        tree.left.node.itself = tree.left.node
        watch = [weakref.ref(tree), weakref.ref(tree.left.node)]
        del tree
        gc.collect()
        assert [ref() for ref in watch] == [None, None]


LIMITS = [(-1, -1), (0, -1), (1, 2), (2, 0), (-1, 1)]


class TestWalk:
    @GENERATED
    @given(dumps(), st.sampled_from(LIMITS))
    def test_generated_trees_walk_as_the_reference_walks_them(self, text, limits):
        path = written(text)
        try:
            mine = sy.XgbModelParser().get_xgb_model_from_file(path, -1)
            theirs = reference.XgbModelParser().get_xgb_model_from_file(path, -1)
        finally:
            os.remove(path)
        if mine is None:
            assert theirs is None
            return
        for k, (a, b) in enumerate(zip(mine.XgbTrees, theirs.XgbTrees)):
            assert all_records(top_call(sy, a, *limits, tree_idx=k)) == all_records(
                top_call(reference, b, *limits, tree_idx=k))

    def test_long_chain_of_two_features(self):
        """Names repeat all along the chain: every table probe meets equal
        hashes of other lengths and equal lengths of other names."""
        depth = 40
        lines = []
        for d in range(depth):
            lines.append(split(2 * d, "f%d" % (d % 2), 2 * d + 2, 2 * d + 1,
                               1.0 / (d + 3), 100.0 - d))
            lines.append(leaf(2 * d + 1, 0.01 * d, 1.0 + d))
        lines.append(leaf(2 * depth, -0.5, 1.0))
        text = tree_text(*lines)
        mine = sy.XgbModelParser().get_xgb_model_from_memory([text], -1).XgbTrees[0]
        theirs = reference.XgbModelParser().get_xgb_model_from_memory([text], -1).XgbTrees[0]
        for limits in LIMITS:
            assert all_records(top_call(sy, mine, *limits)) == all_records(
                top_call(reference, theirs, *limits))


class TestReadTrees:
    """Trees of the in-place read are filled in place, from bare trees made as
    the lines are read; they must come out as the reference links them."""

    SHAPES = {
        "node reached twice": [split(0, "f0", 1, 1, 1.0, 4.0), leaf(1, 0.5, 2.0)],
        "children before parents": [leaf(4, 0.25, 1.0), leaf(3, -0.25, 1.0),
                                    split(2, "f1", 3, 4, 0.5, 2.0), leaf(1, 0.5, 2.0),
                                    split(0, "f0", 1, 2, 1.0, 4.0)],
        "right child listed first": [split(0, "f0", 2, 1, 1.0, 4.0), leaf(1, 0.5, 2.0),
                                     leaf(2, -0.5, 2.0)],
        "number read twice": [split(0, "f0", 1, 2, 1.0, 4.0), leaf(1, 0.5, 2.0),
                              leaf(1, 0.75, 3.0), leaf(2, -0.5, 2.0)],
        "node no link reaches": [split(0, "f0", 1, 2, 1.0, 4.0), leaf(7, 9.0, 9.0),
                                 leaf(1, 0.5, 2.0), leaf(2, -0.5, 2.0)],
    }

    @pytest.mark.parametrize("lines", list(SHAPES.values()), ids=list(SHAPES))
    def test_shape_reads_as_the_reference_reads_it(self, tmp_path, lines):
        path = tmp_path / "dump.txt"
        # the same tree twice, so that the second one reads after a close
        path.write_text(tree_text("booster[0]:", *lines, "booster[1]:", *lines))
        assert read(sy, str(path), -1) == read(reference, str(path), -1)

    def test_node_reached_twice_gets_a_tree_per_link(self, tmp_path):
        path = tmp_path / "dump.txt"
        path.write_text(tree_text(*self.SHAPES["node reached twice"]))
        (tree,) = sy.XgbModelParser().get_xgb_model_from_file(str(path), -1).XgbTrees
        assert tree.left is not tree.right
        assert tree.left.node is tree.right.node

    def test_trees_behave_as_trees_made_by_the_class(self, tmp_path):
        path = tmp_path / "dump.txt"
        path.write_text(tree_text(split(0, "f0", 1, 2, 1.0, 4.0), leaf(1, 0.5, 2.0),
                                  leaf(2, -0.5, 2.0)))
        (tree,) = sy.XgbModelParser().get_xgb_model_from_file(str(path), -1).XgbTrees
        order = list(vars(sy.XgbTree(None)))
        for position in (tree, tree.left, tree.right):
            assert list(vars(position)) == order
        tree.left.extra = 1
        del tree.right.left
        assert vars(tree.left)["extra"] == 1 and not hasattr(tree.right, "left")
        assert vars(tree.right) == {"right": None, "node": tree.right.node}


# What a read in a fresh process gives, printed for the comparison below; the
# class's instances may have had other attributes first, in another order.
FRESH_READ = """
    import sys
    import quorlith.sylvane as sy
    {before}
    path = sys.argv[1]
    parser = sy.XgbModelParser()
    (tree,) = parser.get_xgb_model_from_file(path, -1).XgbTrees
    def show(t):
        if t is None:
            return None
        return [list(vars(t)), list(vars(t.node).items()), show(t.left), show(t.right)]
    print(repr(show(tree)))
"""

CLASS_HISTORIES = {
    "no instance yet": "",
    "other names first": """
        for cls in (sy.XgbTreeNode, sy.XgbTree):
            early = cls.__new__(cls)
            early.IsLeaf, early.node, early.extra, early.Cover = 1, 2, 3, 4
    """,
    "no room for more names": """
        for cls in (sy.XgbTreeNode, sy.XgbTree):
            early = cls.__new__(cls)
            for k in range(40):
                setattr(early, "a%d" % k, k)
    """,
}


@pytest.mark.parametrize("before", list(CLASS_HISTORIES.values()), ids=list(CLASS_HISTORIES))
def test_first_read_of_a_process(tmp_path, before):
    path = tmp_path / "dump.txt"
    path.write_text(tree_text("booster[0]:", split(0, "leaf_area", 1, 2, 3.5, 10.0),
                              "\t" + leaf(1, 0.5, 4.0), "\t" + leaf(2, -0.5, 6.0)))
    code = textwrap.dedent(FRESH_READ).replace(
        "{before}", textwrap.indent(textwrap.dedent(before), "    ").strip())
    result = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    parser = reference.XgbModelParser()
    (expected,) = parser.get_xgb_model_from_file(str(path), -1).XgbTrees

    def show(t):
        if t is None:
            return None
        return [list(vars(t)), list(vars(t.node).items()), show(t.left), show(t.right)]

    assert result.stdout == repr(show(expected)) + "\n"


class TestShortNumbers:
    """Numbers of few digits convert natively in one step; they must come
    out bit for bit as float() gives them."""

    @pytest.mark.parametrize("text", [
        "0.1", "-0.0", "-0", "0e999", "-0e5", "5.", "-.5", "20000", "0.000123", "1e22", "1e23",
        "1e-22", "1e-23", "999999999999999e22", "9999999999999999", "123456789012345e-22",
        "0.30000000000000004", "1.50000000000000000000", "1e", "1e+", "1.2.3", "+5", "1_0",
        "4.35", "8.589973e9", "2.2250738585072014e-308", "5e-324", "1.7976931348623157e308",
    ])
    def test_boundaries(self, text):
        line = "1:leaf={},cover=1".format(text)
        try:
            expected = float(text).hex()
        except ValueError as exc:
            with pytest.raises(ValueError, match=str(exc).replace("'", ".")):
                sy.XgbModelParser().parse_xgb_tree_node(line)
        else:
            assert sy.XgbModelParser().parse_xgb_tree_node(line).LeafValue.hex() == expected

    @given(st.one_of(
        st.builds("{}e{}".format, st.integers(-10**15, 10**15), st.integers(-30, 30)),
        st.floats(allow_nan=False, allow_infinity=False).map("{:.15g}".format),
        st.floats(allow_nan=False, allow_infinity=False).map("{:.9g}".format),
        st.decimals(allow_nan=False, allow_infinity=False, places=8).map(str),
    ))
    def test_generated(self, text):
        node = sy.XgbModelParser().parse_xgb_tree_node("1:leaf=0,cover={}".format(text))
        assert node.Cover.hex() == float(text).hex()
