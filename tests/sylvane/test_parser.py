"""Reading tree dumps: single lines, the file reader and the memory reader."""

import locale
import os

import pytest

from .conftest import leaf, split, tree_text
from .test_walk import STUMP, TWO_LEVELS

NODE_DEFAULTS = dict(
    Feature="", Gain=0.0, Cover=0.0, Number=-1, LeftChild=None, RightChild=None,
    LeafValue=0.0, SplitValue=0.0, IsLeaf=False,
)


def node_fields(node):
    return {name: getattr(node, name) for name in NODE_DEFAULTS}


def shape(tree):
    """A tree as nested (Number, left, right) tuples, leaves as their Number."""
    if tree.left is None and tree.right is None:
        return tree.node.Number
    return (tree.node.Number, shape(tree.left), shape(tree.right))


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "line, expected",
    [
        ("0:leaf=0.5,cover=4", dict(Number=0, LeafValue=0.5, Cover=4.0, IsLeaf=True)),
        ("17:leaf=-1.25e-3,cover=0", dict(Number=17, LeafValue=-0.00125, IsLeaf=True)),
        (
            "12:[f3<-1.5] yes=13,no=14,missing=13,gain=2.25,cover=10",
            dict(Number=12, Feature="f3", SplitValue=-1.5, LeftChild=13, RightChild=14,
                 Gain=2.25, Cover=10.0),
        ),
        # The feature group is greedy: it runs to the last "<" that still lets
        # the line match.
        (
            "3:[a<b<0.5] yes=1,no=2,missing=1,gain=1,cover=2",
            dict(Number=3, Feature="a<b", SplitValue=0.5, LeftChild=1, RightChild=2,
                 Gain=1.0, Cover=2.0),
        ),
        (
            "3:[x]y<1] yes=1,no=2,missing=2,gain=1,cover=2",
            dict(Number=3, Feature="x]y", SplitValue=1.0, LeftChild=1, RightChild=2,
                 Gain=1.0, Cover=2.0),
        ),
        (
            "0:[<7] yes=1,no=2,missing=1,gain=0,cover=1",
            dict(Number=0, Feature="", SplitValue=7.0, LeftChild=1, RightChild=2, Cover=1.0),
        ),
        (
            "0:[petal width (cm)<2.5]\tyes=1,no=2,missing=9,gain=3,cover=4",
            dict(Number=0, Feature="petal width (cm)", SplitValue=2.5, LeftChild=1,
                 RightChild=2, Gain=3.0, Cover=4.0),
        ),
        # A feature name containing "leaf" still reads as a split.
        (
            "4:[leaf_area<0.25] yes=5,no=6,missing=5,gain=8,cover=16",
            dict(Number=4, Feature="leaf_area", SplitValue=0.25, LeftChild=5, RightChild=6,
                 Gain=8.0, Cover=16.0),
        ),
        # The runtime's own number conversions.
        ("0:leaf=1_0.5,cover=+2", dict(Number=0, LeafValue=10.5, Cover=2.0, IsLeaf=True)),
        ("007:leaf=1E2,cover=.5", dict(Number=7, LeafValue=100.0, Cover=0.5, IsLeaf=True)),
        # digits of other scripts are digits to the patterns and the conversions
        ("\u0663:leaf=\uff11.5,cover=\xa02", dict(Number=3, LeafValue=1.5, Cover=2.0, IsLeaf=True)),
        ("99999999999999999999:leaf=1,cover=1",
         dict(Number=99999999999999999999, LeafValue=1.0, Cover=1.0, IsLeaf=True)),
    ],
)
def test_parse_line(sy, line, expected):
    node = sy.XgbModelParser().parse_xgb_tree_node(line)
    assert node_fields(node) == dict(NODE_DEFAULTS, **expected)
    assert list(vars(node)) == list(NODE_DEFAULTS)


def test_parse_line_keeps_the_sign_of_zero(sy):
    node = sy.XgbModelParser().parse_xgb_tree_node("0:leaf=-0,cover=-0.0")
    assert node.LeafValue.hex() == "-0x0.0p+0" and node.Cover.hex() == "-0x0.0p+0"


@pytest.mark.parametrize(
    "line",
    [
        "booster[0]:",
        "0:[f0<1] yes=1,no=2,missing=1",  # a dump without statistics
        "0:leaf=1",
        "x:leaf=1,cover=2",
        " 0:leaf=1,cover=2",  # must match from the first character
        "0:[f0<1]yes=1,no=2,missing=1,gain=1,cover=2",
        "0:[f0<1]  yes=1,no=2,missing=1,gain=1,cover=2",
        "0:[f0<] yes=1,no=2,missing=1,gain=1,cover=2",
        "0:[f0=1] yes=1,no=2,missing=1,gain=1,cover=2",
        "0:[f0<1] yes=1,no=2,gain=1,cover=2",
        "0:Leaf=1,cover=2",
        "",
    ],
)
def test_parse_line_not_matching_gives_none(sy, line):
    assert sy.XgbModelParser().parse_xgb_tree_node(line) is None


@pytest.mark.parametrize(
    "line",
    [
        "0:leaf=x,cover=1",
        "0:leaf=1,cover=2,cover=3",  # greedy value group takes "1,cover=2"
        "0:leaf=0x10,cover=1",
        "0:[f0<abc] yes=1,no=2,missing=1,gain=1,cover=2",
        "0:[f0<1] yes=1.0,no=2,missing=1,gain=1,cover=2",
        "0:[f0<1] yes=1,no=,missing=1,gain=1,cover=2",
        "0:[f0<1] yes=1,no=2,missing=1,gain=g,cover=2",
        "0:[f0<1] yes=1,no=2,missing=1,gain=1,cover=",
    ],
)
def test_parse_line_conversion_error(sy, line):
    with pytest.raises(ValueError):
        sy.XgbModelParser().parse_xgb_tree_node(line)


# a stump, and a tree of two levels
TREE_A = STUMP
TREE_B = TWO_LEVELS
SHAPE_A = (0, 1, 2)
SHAPE_B = (0, (1, 3, 4), 2)


def with_headers(*trees):
    lines = []
    for k, tree in enumerate(trees):
        lines.append("booster[{}]:".format(k))
        lines.extend(tree)
    return "\n".join(lines) + "\n"


def read_file(sy, tmp_path, text, max_trees=-1, verbosity=0, name="model.txt"):
    path = tmp_path / name
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    return sy.XgbModelParser(verbosity).get_xgb_model_from_file(str(path), max_trees)


def shapes(model):
    return [shape(tree) for tree in model.XgbTrees]


@pytest.mark.parametrize(
    "max_trees, trailing_blank, verbosity, expected_shapes, expected_out",
    [
        (-1, False, 2, [SHAPE_A, SHAPE_B], "Constructing tree #1\nConstructing tree #2\n"),
        (-1, False, 1, [SHAPE_A, SHAPE_B], ""),
        (1, False, 1, [SHAPE_A], "maxTrees reached\n"),
        (1, False, 2, [SHAPE_A], "Constructing tree #1\nmaxTrees reached\n"),
        (1, False, 0, [SHAPE_A], ""),
        (2, False, 1, [SHAPE_A, SHAPE_B], ""),
        (2, True, 1, [SHAPE_A, SHAPE_B], "maxTrees reached\n"),
        (3, False, 2, [SHAPE_A, SHAPE_B], "Constructing tree #1\nConstructing tree #2\n"),
        # 0 sets no limit: the tree that the end of the input closes is kept.
        (0, False, 2, [SHAPE_A, SHAPE_B], "Constructing tree #1\nConstructing tree #2\n"),
        (0, True, 1, [SHAPE_A, SHAPE_B], ""),
    ],
)
def test_file_reader_limits_and_messages(
    sy, tmp_path, capsys, max_trees, trailing_blank, verbosity, expected_shapes, expected_out
):
    text = with_headers(TREE_A, TREE_B) + ("\n" if trailing_blank else "")
    model = read_file(sy, tmp_path, text, max_trees, verbosity)
    assert isinstance(model, sy.XgbModel)
    assert model._verbosity == verbosity
    assert shapes(model) == expected_shapes
    assert capsys.readouterr().out == expected_out


@pytest.mark.parametrize(
    "text",
    [
        with_headers(TREE_A, TREE_B),
        "\n".join(TREE_A) + "\n\n" + "\n".join(TREE_B),  # blank lines only
        "\n\n" + "\n".join(TREE_A) + "\n \t\n\n" + "\n".join(TREE_B) + "\n\n",
        # indentation and carriage returns are stripped
        ("booster[0]:\r\n" + "\r\n".join("\t" + l for l in TREE_A)
         + "\r\nbooster[1]:\r\n" + "\r\n".join("  " + l + " " for l in TREE_B) + "\r\n").encode(),
        ("\r".join(TREE_A) + "\r\r" + "\r".join(TREE_B)).encode(),
        # node lines in any order
        with_headers(list(reversed(TREE_A)), [TREE_B[3], TREE_B[1], TREE_B[0], TREE_B[4], TREE_B[2]]),
    ],
    ids=["headers", "blank", "extra-blanks", "crlf-indented", "cr", "unordered"],
)
def test_file_reader_separators(sy, tmp_path, text):
    model = read_file(sy, tmp_path, text)
    assert shapes(model) == [SHAPE_A, SHAPE_B]
    second = model.XgbTrees[1]
    assert (second.node.Feature, second.left.node.Feature) == ("a", "b")
    assert second.left.right.node.LeafValue == -1.0


@pytest.mark.parametrize(
    "text, max_trees, expected",
    [
        (with_headers(TREE_A, TREE_B) + "\n", -1, [SHAPE_A, SHAPE_B]),
        (with_headers(TREE_B), 0, [SHAPE_B]),
        (with_headers(TREE_B, TREE_A), 1, [SHAPE_B]),
    ],
)
def test_file_reader_empties_the_node_table_after_each_tree(sy, tmp_path, text, max_trees, expected):
    parser = sy.XgbModelParser()
    path = tmp_path / "m.txt"
    path.write_text(text)
    model = parser.get_xgb_model_from_file(str(path), max_trees)
    assert shapes(model) == expected
    assert parser.xgbNodeList == {}
    tree = model.XgbTrees[0]
    assert isinstance(tree, sy.XgbTree) and isinstance(tree.node, sy.XgbTreeNode)


@pytest.mark.parametrize(
    "lines, expected_shape",
    [
        # gaps in the numbering, a child named twice over, a stray node
        ([split(0, "a", 10, 7, 1, 2), leaf(7, 1, 1), leaf(10, 2, 1), leaf(55, 3, 1)],
         (0, 10, 7)),
        # a second line with the same number replaces the first
        ([split(0, "a", 1, 2, 1, 2), split(1, "x", 3, 4, 1, 2), leaf(2, 0, 1), leaf(1, 9, 1)],
         (0, 1, 2)),
    ],
)
def test_tree_linking(sy, tmp_path, lines, expected_shape):
    model = read_file(sy, tmp_path, tree_text(*lines))
    assert shapes(model) == [expected_shape]
    from_memory = sy.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)
    assert shapes(from_memory) == [expected_shape]


def test_replaced_node_is_the_later_line(sy):
    lines = [split(0, "a", 1, 2, 1, 2), split(1, "x", 3, 4, 1, 2), leaf(2, 0, 1), leaf(1, 9, 1)]
    model = sy.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)
    assert model.XgbTrees[0].left.node.LeafValue == 9.0


ONE_LEAF = [leaf(0, 0.125, 100.0)]


def test_one_leaf_tree_between_larger_trees(sy, tmp_path, capsys):
    text = with_headers(TREE_A, ONE_LEAF, TREE_B)
    model = read_file(sy, tmp_path, text, -1, 2)
    assert shapes(model) == [SHAPE_A, SHAPE_B]
    assert capsys.readouterr().out == "Constructing tree #1\nConstructing tree #2\n"
    trees = [tree_text(*t) for t in (TREE_A, ONE_LEAF, TREE_B)]
    model = sy.XgbModelParser(2).get_xgb_model_from_memory(trees, -1)
    assert shapes(model) == [SHAPE_A, 0, SHAPE_B]
    assert model.XgbTrees[1].node.LeafValue == 0.125
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "text",
    ["", "\n\n", "booster[0]:\nbooster[1]:\n\n", with_headers(ONE_LEAF, ONE_LEAF)],
)
def test_file_without_trees(sy, tmp_path, text):
    model = read_file(sy, tmp_path, text)
    assert model.XgbTrees == []


@pytest.mark.parametrize(
    "text, max_trees",
    [
        (with_headers(TREE_A, ["0:[leaf<1] yes=1,no=2"], TREE_B), -1),
        (with_headers(TREE_A) + "garbage\n", 5),
        (with_headers(TREE_A, ["0:[f0<1] yes=1,no=2,missing=1"]), -1),
    ],
)
def test_file_reader_unmatched_line_gives_none_and_closes(sy, tmp_path, capsys, text, max_trees):
    before = open_fd_count()
    assert read_file(sy, tmp_path, text, max_trees, 2) is None
    assert open_fd_count() == before
    assert "maxTrees" not in capsys.readouterr().out


def test_file_reader_stops_reading_at_the_limit(sy, tmp_path):
    text = with_headers(TREE_A, TREE_B) + "garbage that matches nothing\n"
    assert shapes(read_file(sy, tmp_path, text, 1)) == [SHAPE_A]


@pytest.mark.parametrize(
    "lines, error, key",
    [
        ([split(0, "a", 1, 2, "x", 1)] + TREE_A[1:], ValueError, None),
        ([leaf(1, 0, 1), leaf(2, 0, 1)], KeyError, 0),  # no node 0
        ([split(0, "a", 1, 9, 1, 1), leaf(1, 0, 1)], KeyError, 9),  # missing child
    ],
)
def test_read_errors(sy, tmp_path, lines, error, key):
    before = open_fd_count()
    with pytest.raises(error) as info:
        read_file(sy, tmp_path, tree_text(*lines))
    assert open_fd_count() == before
    with pytest.raises(error) as info_memory:
        sy.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)
    if key is not None:
        assert info.value.args == (key,) and info_memory.value.args == (key,)


def test_missing_file(sy, tmp_path):
    with pytest.raises(FileNotFoundError):
        sy.XgbModelParser().get_xgb_model_from_file(str(tmp_path / "absent.txt"), -1)


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="the bytes below decode in this locale's encoding")
def test_undecodable_file_closes(sy, tmp_path):
    before = open_fd_count()
    with pytest.raises(UnicodeDecodeError):
        read_file(sy, tmp_path, b"\xff\xfe\xfa\n0:leaf=1,cover=1\n")
    assert open_fd_count() == before


def test_parser_is_usable_after_a_failure(sy, tmp_path):
    parser = sy.XgbModelParser()
    with pytest.raises(ValueError):
        parser.get_xgb_model_from_memory([tree_text(leaf(0, "z", 1))], -1)
    model = parser.get_xgb_model_from_memory([tree_text(*TREE_A)], -1)
    assert shapes(model) == [SHAPE_A]


@pytest.mark.parametrize(
    "dump, max_trees, expected",
    [
        ([tree_text(*TREE_A), tree_text(*TREE_B)], -1, [SHAPE_A, SHAPE_B]),
        ([tree_text(*TREE_A), tree_text(*TREE_B)], 0, [SHAPE_A, SHAPE_B]),
        ([tree_text(*TREE_A), tree_text(*TREE_B)], 1, [SHAPE_A]),
        # after the limit nothing more is read, not even an unreadable element
        ([tree_text(*TREE_A), "booster[1]:\n" + tree_text(*TREE_B)], 1, [SHAPE_A]),
        ([tree_text(*TREE_B), tree_text(*TREE_A)], -1, [SHAPE_B, SHAPE_A]),
        (("\n\n  " + "\n\t".join(TREE_A) + "\r\n \n",), -1, [SHAPE_A]),
        ([], 3, []),
    ],
)
@pytest.mark.parametrize("wrap", [list, iter])
def test_memory_reader(sy, capsys, dump, max_trees, expected, wrap):
    model = sy.XgbModelParser(2).get_xgb_model_from_memory(wrap(dump), max_trees)
    assert shapes(model) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "dump, outcome",
    [
        (["booster[0]:\n" + tree_text(*TREE_A)], None),
        ([tree_text(*TREE_A), "0:[f<1] yes=1,no=2\n"], None),
        ([tree_text(*TREE_A), ""], KeyError),
        ([" \n\t\n"], KeyError),
    ],
)
def test_memory_reader_failures(sy, dump, outcome):
    parser = sy.XgbModelParser()
    if outcome is None:
        assert parser.get_xgb_model_from_memory(dump, -1) is None
    else:
        with pytest.raises(outcome) as info:
            parser.get_xgb_model_from_memory(dump, -1)
        assert info.value.args == (0,)


def test_read_state_does_not_pass_between_reads(sy, tmp_path):
    parser = sy.XgbModelParser()
    # An unclosed one-leaf tree at the end of one read ...
    path = tmp_path / "one.txt"
    path.write_text(tree_text(*ONE_LEAF))
    assert parser.get_xgb_model_from_file(str(path), -1).XgbTrees == []
    assert list(parser.xgbNodeList) == [0]
    # ... is not part of the next.
    path.write_text(tree_text(leaf(1, 0, 1)))
    with pytest.raises(KeyError):
        parser.get_xgb_model_from_file(str(path), -1)


@pytest.mark.parametrize("reader", ["file", "memory"])
def test_cyclic_children_end_in_recursion_error(sy, tmp_path, reader):
    lines = [split(0, "a", 1, 2, 1, 1), split(1, "b", 0, 2, 1, 1), leaf(2, 0, 1)]
    with pytest.raises(RecursionError):
        if reader == "file":
            read_file(sy, tmp_path, tree_text(*lines))
        else:
            sy.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)


def test_too_deep_tree_ends_in_recursion_error(sy):
    depth = 20000
    lines = [split(k, "f", k + 1, depth + k + 1, 1, 1) for k in range(depth)]
    lines += [leaf(k, 0, 1) for k in range(depth, 2 * depth + 1)]
    with pytest.raises(RecursionError):
        sy.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)


def test_construct_before_any_read(sy):
    parser = sy.XgbModelParser()
    node = parser.parse_xgb_tree_node(split(0, "a", 1, 2, 1, 1))
    with pytest.raises(AttributeError):
        parser.construct_xgb_tree(sy.XgbTree(node))
    lone = sy.XgbTree(parser.parse_xgb_tree_node(leaf(0, 1, 1)))
    assert parser.construct_xgb_tree(lone) is None
