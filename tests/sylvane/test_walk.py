"""The walk over one tree: chains, deepening, the path memo, leaf statistics and
the order in which interactions are first found."""

import pytest

from .conftest import leaf, parse_tree, split, top_call

# Split 0 on "a" with two leaves.
STUMP = [split(0, "a", 1, 2, 2.0, 10.0), leaf(1, 0.5, 4.0), leaf(2, -0.5, 6.0)]

# Split 0 on "a"; left split 1 on "b" with leaves 3 and 4; right leaf 2.
TWO_LEVELS = [
    split(0, "a", 1, 2, 3.0, 20.0),
    split(1, "b", 3, 4, 2.0, 8.0),
    leaf(2, 0.25, 12.0),
    leaf(3, 0.5, 5.0),
    leaf(4, -1.0, 3.0),
]

# A left spine a -> b -> c, every other child a leaf; node numbers of several
# digits so that path keys must be written in full.
SPINE = [
    split(0, "a", 12, 2, 1.0, 100.0),
    split(12, "b", 305, 4, 2.0, 60.0),
    split(305, "c", 5, 6, 4.0, 40.0),
    leaf(2, 0.125, 40.0),
    leaf(4, 0.25, 20.0),
    leaf(5, 0.375, 25.0),
    leaf(6, 0.5, 15.0),
]

# Root "c" with splits "a" (left) and "b" (right); "a" has a left split "b",
# "b" a left split "a": two chains with the one name ("a", "b", "c").
CROSSED = [
    split(0, "c", 1, 2, 1.0, 100.0),
    split(1, "a", 3, 4, 2.0, 50.0),
    split(2, "b", 6, 5, 4.0, 50.0),
    split(3, "b", 7, 8, 8.0, 30.0),
    leaf(4, 0.5, 20.0),
    leaf(5, 0.25, 20.0),
    split(6, "a", 9, 10, 16.0, 30.0),
    leaf(7, 1.0, 10.0),
    leaf(8, 2.0, 20.0),
    leaf(9, 4.0, 10.0),
    leaf(10, 8.0, 20.0),
]

# The same feature twice on one chain.
TWICE = [split(0, "a", 1, 2, 1.0, 9.0), split(1, "a", 3, 4, 2.0, 5.0),
         leaf(2, 0, 4.0), leaf(3, 0, 2.0), leaf(4, 0, 3.0)]

NO_LEAVES = (False, 0.0, 0.0, 0.0, 0.0)


def summary(result):
    """(Name, Depth, Gain, Cover, HasLeafStatistics, leaf sums L/L/R/R) in order."""
    return [
        (fi.Name, fi.Depth, fi.Gain, fi.Cover, fi.HasLeafStatistics, fi.SumLeafValuesLeft,
         fi.SumLeafCoversLeft, fi.SumLeafValuesRight, fi.SumLeafCoversRight)
        for fi in result.interactions.values()
    ]


WALK_CASES = {
    "stump": (STUMP, 0, -1, [(("a",), 0, 2.0, 10.0, True, 0.5, 4.0, -0.5, 6.0)]),
    "stump-depth-0": (STUMP, 0, 0, [(("a",), 0, 2.0, 10.0) + NO_LEAVES]),
    "stump-deepening": (STUMP, -1, -1, [(("a",), 0, 2.0, 10.0, True, 0.5, 4.0, -0.5, 6.0)]),
    "two-levels": (TWO_LEVELS, 0, -1, [
        (("a",), 0, 3.0, 20.0, True, 0.0, 0.0, 0.25, 12.0),
        (("a", "b"), 1, 5.0, 28.0, True, 0.5, 5.0, -1.0, 3.0),
    ]),
    # chains that start below the root come first and take no leaf statistics
    "two-levels-deepening-1": (TWO_LEVELS, 1, -1, [
        (("b",), 0, 2.0, 8.0) + NO_LEAVES,
        (("a",), 0, 3.0, 20.0, True, 0.0, 0.0, 0.25, 12.0),
        (("a", "b"), 1, 5.0, 28.0, True, 0.5, 5.0, -1.0, 3.0),
    ]),
    # a chain at the depth limit is recorded but neither extended nor given
    # leaf statistics
    "two-levels-depth-1": (TWO_LEVELS, 0, 1, [
        (("a",), 0, 3.0, 20.0, True, 0.0, 0.0, 0.25, 12.0),
        (("a", "b"), 1, 5.0, 28.0) + NO_LEAVES,
    ]),
    "two-levels-depth-0": (TWO_LEVELS, 0, 0, [(("a",), 0, 3.0, 20.0) + NO_LEAVES]),
    # the chain of node 305 alone is reached twice and counted once
    "spine-unlimited": (SPINE, -1, -1, [
        (("c",), 0, 4.0, 40.0) + NO_LEAVES,
        (("b",), 0, 2.0, 60.0) + NO_LEAVES,
        (("b", "c"), 1, 6.0, 100.0) + NO_LEAVES,
        (("a",), 0, 1.0, 100.0, True, 0.0, 0.0, 0.125, 40.0),
        (("a", "b"), 1, 3.0, 160.0, True, 0.0, 0.0, 0.25, 20.0),
        (("a", "b", "c"), 2, 7.0, 200.0, True, 0.375, 25.0, 0.5, 15.0),
    ]),
    "spine-deepening-1": (SPINE, 1, -1, [
        (("b",), 0, 2.0, 60.0) + NO_LEAVES,
        (("b", "c"), 1, 6.0, 100.0) + NO_LEAVES,
        (("a",), 0, 1.0, 100.0, True, 0.0, 0.0, 0.125, 40.0),
        (("a", "b"), 1, 3.0, 160.0, True, 0.0, 0.0, 0.25, 20.0),
        (("a", "b", "c"), 2, 7.0, 200.0, True, 0.375, 25.0, 0.5, 15.0),
    ]),
    "spine-unlimited-depth-1": (SPINE, -1, 1, [
        (("c",), 0, 4.0, 40.0) + NO_LEAVES,
        (("b",), 0, 2.0, 60.0) + NO_LEAVES,
        (("b", "c"), 1, 6.0, 100.0) + NO_LEAVES,
        (("a",), 0, 1.0, 100.0, True, 0.0, 0.0, 0.125, 40.0),
        (("a", "b"), 1, 3.0, 160.0) + NO_LEAVES,
    ]),
    # two distinct chains of one name: gains and covers summed (the root
    # twice), leaf statistics of both added to the one record
    "crossed": (CROSSED, 0, -1, [
        (("c",), 0, 1.0, 100.0) + NO_LEAVES,
        (("a", "c"), 1, 3.0, 150.0, True, 0.0, 0.0, 0.5, 20.0),
        (("a", "b", "c"), 2, 32.0, 360.0, True, 5.0, 20.0, 10.0, 40.0),
        (("b", "c"), 1, 5.0, 150.0, True, 0.0, 0.0, 0.25, 20.0),
    ]),
    "twice": (TWICE, 0, -1, [
        (("a",), 0, 1.0, 9.0, True, 0.0, 0.0, 0.0, 4.0),
        (("a", "a"), 1, 3.0, 14.0, True, 0.0, 2.0, 0.0, 3.0),
    ]),
}


@pytest.mark.parametrize("case", sorted(WALK_CASES))
def test_walk(sy, case):
    lines, max_deepening, max_depth, expected = WALK_CASES[case]
    result = top_call(sy, parse_tree(sy, *lines), max_deepening, max_depth)
    assert isinstance(result, sy.FeatureInteractions)
    assert summary(result) == expected
    assert result.Count == 0
    for fi in result.interactions.values():
        assert fi.SplitValueHistogram.values == {}


@pytest.mark.parametrize(
    "lines, max_deepening, expected_memo",
    [
        (STUMP, 0, ["0"]),
        (SPINE, -1, ["305", "12", "12,305", "0", "0,12", "0,12,305"]),
        (SPINE, 0, ["0", "0,12", "0,12,305"]),
        (CROSSED, 0, ["0", "0,1", "0,1,3", "0,2", "0,2,6"]),
    ],
)
def test_path_memo_and_chain(sy, lines, max_deepening, expected_memo):
    tree = parse_tree(sy, *lines)
    memo, chain = [], []
    result = sy.collect_feature_interaction(
        tree, 7, memo, chain, 0, 0, 1.0, 0.0, 0, max_deepening, -1, None
    )
    assert memo == expected_memo
    # the caller's chain receives the root, and only the root
    assert len(chain) == 1 and chain[0] is tree.node
    assert isinstance(result, sy.FeatureInteractions)


def test_memo_entries_stop_chains_already_counted(sy):
    tree = parse_tree(sy, *STUMP)
    result = sy.FeatureInteractions()
    top_call(sy, tree, result=result)
    # The same memo again: the name exists and its key was counted.
    again = sy.collect_feature_interaction(
        tree, 0, ["0"], [], 0, 0, 1.0, 0.0, 0, 0, -1, result
    )
    assert again is result
    assert summary(result) == [(("a",), 0, 2.0, 10.0, True, 0.5, 4.0, -0.5, 6.0)]


def test_root_leaf(sy):
    chain = []
    result = top_call(sy, parse_tree(sy, leaf(0, 1.5, 3.0)), chain=chain)
    assert isinstance(result, sy.FeatureInteractions)
    assert result.interactions == {} and chain == []


def test_given_result_receives_the_tree(sy):
    result = sy.FeatureInteractions()
    top_call(sy, parse_tree(sy, *STUMP), result=result)
    returned = top_call(sy, parse_tree(sy, *TWO_LEVELS), result=result)
    assert returned is result
    assert summary(result) == [
        (("a",), 0, 5.0, 30.0, True, 0.5, 4.0, -0.25, 18.0),
        (("a", "b"), 1, 5.0, 28.0, True, 0.5, 5.0, -1.0, 3.0),
    ]


def test_stored_record_is_the_first_candidate(sy):
    tree = parse_tree(sy, *CROSSED)
    result = top_call(sy, tree)
    fi = result.interactions[("a", "b", "c")]
    assert isinstance(fi, sy.FeatureInteraction)
    assert type(fi.Gain) is float and type(fi.Cover) is float


def test_inner_calls_return_none_or_the_result(sy):
    tree = parse_tree(sy, *TWO_LEVELS)
    result = sy.FeatureInteractions()
    # a call below the top that runs to its end returns null
    assert sy.collect_feature_interaction(
        tree.left, 0, [], [], 0.0, 0.0, 1.0, 1.0, 1, 0, -1, result
    ) is None
    # one that stops early returns the result
    assert sy.collect_feature_interaction(
        tree.right, 0, [], [], 0.0, 0.0, 1.0, 1.0, 1, 0, -1, result
    ) is result


@pytest.mark.parametrize("cover_line", [
    split(1, "b", 3, 4, 2.0, 0.0),  # a split of cover 0 below the root
])
def test_split_with_cover_zero_does_not_fail(sy, cover_line):
    lines = [TWO_LEVELS[0], cover_line] + TWO_LEVELS[2:]
    result = top_call(sy, parse_tree(sy, *lines))
    assert summary(result) == [
        (("a",), 0, 3.0, 20.0, True, 0.0, 0.0, 0.25, 12.0),
        (("a", "b"), 1, 5.0, 20.0, True, 0.5, 5.0, -1.0, 3.0),
    ]
    root_zero = [split(0, "a", 1, 2, 2.0, 0.0)] + STUMP[1:]
    assert summary(top_call(sy, parse_tree(sy, *root_zero), -1)) == [
        (("a",), 0, 2.0, 0.0, True, 0.5, 4.0, -0.5, 6.0)
    ]


def test_split_without_child_fails_with_attribute_error(sy):
    node = sy.XgbModelParser().parse_xgb_tree_node(split(0, "a", 1, 2, 1.0, 1.0))
    with pytest.raises(AttributeError):
        top_call(sy, sy.XgbTree(node))


def test_error_keeps_what_was_recorded(sy):
    tree = parse_tree(sy, *TWO_LEVELS)
    tree.left.left.node = object()  # has no IsLeaf
    result, memo = sy.FeatureInteractions(), []
    with pytest.raises(AttributeError):
        sy.collect_feature_interaction(tree, 0, memo, [], 0, 0, 1.0, 0.0, 0, 0, -1, result)
    # the root's chain was recorded before the walk went down
    assert list(result.interactions) == [("a",)] and memo == ["0"]


def test_too_deep_tree_ends_in_recursion_error(sy):
    parser = sy.XgbModelParser()
    bottom = sy.XgbTree(parser.parse_xgb_tree_node(leaf(0, 0, 1)))
    tree = bottom
    for number in range(1, 20001):
        top = sy.XgbTree(parser.parse_xgb_tree_node(split(number, "f", 1, 2, 1.0, 1.0)))
        top.left, top.right, tree = tree, bottom, top
    with pytest.raises(RecursionError):
        top_call(sy, tree)


def test_node_values_that_are_not_floats(sy):
    """Ints, fractions and other numbers follow the runtime's own arithmetic."""
    from fractions import Fraction

    tree = parse_tree(sy, *TWO_LEVELS)
    tree.node.Gain = Fraction(1, 3)
    tree.left.node.Gain = 2
    tree.left.node.Cover = 7
    result = top_call(sy, tree)
    ab = result.interactions[("a", "b")]
    assert ab.Gain == Fraction(7, 3) and type(ab.Gain) is Fraction
    assert ab.Cover == 27.0 and type(result.interactions[("a",)].Cover) is float


class Trace:
    """The caller code a walk runs, in order: reads of tree and node
    attributes, the operations on the path memo, the caller's chain and the
    result's mapping, and the arithmetic and comparisons of the depth
    parameters."""

    def __init__(self):
        self.events = []

    def tree(self, tree):
        trace = self

        class Tree:
            def __init__(self, real):
                self.real, self.made = real, {}

            def __getattr__(self, name):
                trace.events.append(("tree", self.real.node.Number, name))
                value = getattr(self.real, name)
                if name not in self.made:
                    self.made[name] = (Tree if name in ("left", "right") else Node)(value)
                return self.made[name]

        class Node:
            def __init__(self, real):
                self.real = real

            def __getattr__(self, name):
                trace.events.append(("node", self.real.Number, name))
                return getattr(self.real, name)

        return Tree(tree)

    def number(self, value):
        trace = self

        class Number(int):
            def _log(self, op, other):
                trace.events.append(("number", op, int(self), int(other)))

            def __add__(self, other):
                self._log("+", other)
                return Number(int(self) + other)

            def __lt__(self, other):
                self._log("<", other)
                return int(self) < other

            def __eq__(self, other):
                self._log("==", other)
                return int(self) == other

            __hash__ = int.__hash__

        return Number(value)

    def container(self, kind, label, methods):
        trace = self

        def logged(name):
            def method(self, *args):
                trace.events.append((label, name) + tuple(a for a in args if isinstance(a, str)))
                return getattr(kind, name)(self, *args)
            return method

        return type(label, (kind,), {name: logged(name) for name in methods})()


@pytest.mark.parametrize("lines", [STUMP, TWO_LEVELS, SPINE, CROSSED, TWICE],
                         ids=["stump", "two-levels", "spine", "crossed", "twice"])
@pytest.mark.parametrize("max_deepening, max_depth", [(0, -1), (-1, -1), (1, 1), (-1, 0)])
def test_generic_walk_runs_caller_code_as_the_reference_does(lines, max_deepening, max_depth):
    """Trees of a caller's classes take the generic walk, which must run the
    same caller code in the same order as the Python it implements."""
    import quorlith.sylvane as native

    from . import reference

    def traced(module):
        trace = Trace()
        result = module.FeatureInteractions()
        result.interactions = trace.container(
            dict, "interactions", ["__contains__", "__getitem__", "__setitem__"])
        memo = trace.container(list, "memo", ["append", "__contains__"])
        chain = trace.container(list, "chain", ["append", "__iter__", "__len__"])
        returned = module.collect_feature_interaction(
            trace.tree(parse_tree(module, *lines)), 0, memo, chain, 0, 0, 1.0,
            trace.number(0), trace.number(0), trace.number(max_deepening),
            trace.number(max_depth), result)
        assert returned is result
        return trace.events, summary(result), list(memo)

    native_run, reference_run = traced(native), traced(reference)
    assert native_run[0], "nothing traced"
    assert native_run == reference_run


def test_recursive_call_goes_to_the_walk_bound_before_its_arguments(sy, monkeypatch):
    """A call's function is looked up before its arguments are evaluated: a
    read of `tree.left` that rebinds the walk sends the next call, not the one
    it is an argument of, to the new binding."""
    monkeypatch.setattr(sy, "collect_feature_interaction", sy.collect_feature_interaction)
    real, spies, calls = parse_tree(sy, *STUMP), [], []

    def make_spy():
        def spy(tree, *args):
            calls.append((spies.index(spy), tree.node.Number))
        spies.append(spy)
        return spy

    class Tree:
        node, right = real.node, real.right

        @property
        def left(self):
            sy.collect_feature_interaction = make_spy()
            return real.left

    top_call(sy, Tree())
    # the left subtree's call found the binding made before the last read of
    # `left`, its argument; the right subtree's call the one that read made
    assert calls == [(len(spies) - 2, 1), (len(spies) - 1, 2)]


@pytest.mark.parametrize("max_deepening", [-1, 0], ids=["new-chain", "extended-chain"])
def test_failing_child_read_ends_the_call_before_later_arguments(sy, max_deepening):
    """The first read of `tree.left` gives the split probability, the second is
    the argument of a recursive call (deepening 1: no leaf statistics)."""
    real, steps = parse_tree(sy, *STUMP), []

    class Depth(int):
        def __add__(self, other):
            steps.append("depth + 1")
            return int(self) + other

    class Tree:
        node, right = real.node, real.right

        @property
        def left(self):
            steps.append("left")
            if steps.count("left") == 2:
                raise LookupError("no left subtree")
            return real.left

    with pytest.raises(LookupError, match="no left subtree"):
        sy.collect_feature_interaction(
            Tree(), 0, None, [], 0, 0, 1.0, Depth(0), 1, max_deepening, -1, None)
    assert steps == ["left", "left"]
