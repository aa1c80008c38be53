"""Interaction records: building one from a chain, the filters, and the merges
of collections and histograms."""

import pytest

from .conftest import leaf, parse_tree, split, top_call


def chain(sy, *features):
    nodes = []
    for feature in features:
        node = sy.XgbTreeNode()
        node.Feature = feature
        nodes.append(node)
    return nodes


def interaction(sy, features, gain, cover, **fields):
    fi = sy.FeatureInteraction(chain(sy, *features), gain, cover, 0.5, 3, 9)
    for name, value in fields.items():
        setattr(fi, name, value)
    return fi


def collection(sy, *records):
    fis = sy.FeatureInteractions()
    for fi in records:
        fis.interactions[fi.Name] = fi
    return fis


@pytest.mark.parametrize(
    "features, name, depth",
    [
        (("b", "a", "b"), ("a", "b", "b"), 2),
        (("a",), ("a",), 0),
        ((), (), -1),
        (("ab", "a", "B", "é"), ("B", "a", "ab", "é"), 3),
    ],
)
def test_interaction_from_chain(sy, features, name, depth):
    gain, cover = object(), object()
    fi = sy.FeatureInteraction(chain(sy, *features), gain, cover, 0.25, 1, 2, 5)
    assert (fi.Name, fi.Depth) == (name, depth)
    assert fi.Gain is gain and fi.Cover is cover
    assert (fi.HasLeafStatistics, fi.SumLeafValuesLeft, fi.SumLeafCoversLeft,
            fi.SumLeafValuesRight, fi.SumLeafCoversRight) == (False, 0.0, 0.0, 0.0, 0.0)
    assert isinstance(fi.SplitValueHistogram, sy.SplitValueHistogram)
    assert fi.SplitValueHistogram.values == {}


@pytest.mark.parametrize(
    "make_chain, error",
    [
        (lambda sy: iter(chain(sy, "a", "b")), TypeError),  # no length
        (lambda sy: chain(sy, "a") + [object()], AttributeError),
        (lambda sy: chain(sy, "a", 1), TypeError),  # names that do not order
        (lambda sy: 5, TypeError),
    ],
)
def test_interaction_from_bad_chain(sy, make_chain, error):
    with pytest.raises(error):
        sy.FeatureInteraction(make_chain(sy), 1.0, 1.0, 1.0, 0, 0)


def test_records_have_fixed_attributes(sy):
    fi = interaction(sy, ("a",), 1.0, 2.0)
    for record in (fi, sy.FeatureInteractions()):
        with pytest.raises(AttributeError):
            record.Extra = 1
    histogram = sy.SplitValueHistogram()
    histogram.Extra = 1
    assert histogram.Extra == 1


def test_interactions_order_by_name(sy):
    ab, ac, a, aa = (interaction(sy, f, 0, 0) for f in [("a", "b"), ("a", "c"), ("a",), ("a", "a")])
    assert ab < ac and a < aa and not ac < ab
    assert not ab < interaction(sy, ("b", "a"), 0, 0)
    assert [fi.Name for fi in sorted([ac, aa, ab, a])] == [("a",), ("a", "a"), ("a", "b"), ("a", "c")]


def test_filters_keep_insertion_order(sy):
    p = interaction(sy, ("p",), 0, 0, HasLeafStatistics=True)
    q = interaction(sy, ("q", "x"), 0, 0)
    r = interaction(sy, ("r", "x"), 0, 0)
    s = interaction(sy, ("s", "x", "y"), 0, 0, HasLeafStatistics=True)
    fis = collection(sy, p, q, r, s)
    depth_one = fis.get_feature_interactions_of_depth(1)
    assert depth_one == [q, r] and depth_one[0] is q
    assert fis.get_feature_interactions_with_leaf_statistics() == [p, s]
    assert fis.get_feature_interactions_of_depth(7) == []
    empty = sy.FeatureInteractions()
    assert (empty.Count, empty.interactions) == (0, {})
    assert empty.get_feature_interactions_with_leaf_statistics() == []


def test_merge_adds_only_gain_and_cover(sy):
    mine_a = interaction(sy, ("a",), 1.0, 2.0, HasLeafStatistics=False)
    theirs_a = interaction(
        sy, ("a",), 3.0, 4.0, HasLeafStatistics=True, SumLeafValuesLeft=9.0,
        SumLeafCoversRight=7.0,
    )
    theirs_a.SplitValueHistogram.add_value(0.5, 1)
    theirs_b = interaction(sy, ("b",), 5.0, 6.0)
    mine, theirs = collection(sy, mine_a), collection(sy, theirs_a, theirs_b)
    assert mine.merge(theirs) is None
    assert list(mine.interactions) == [("a",), ("b",)]
    assert mine.interactions[("a",)] is mine_a and mine.interactions[("b",)] is theirs_b
    assert (mine_a.Gain, mine_a.Cover) == (4.0, 6.0)
    assert (mine_a.HasLeafStatistics, mine_a.SumLeafValuesLeft, mine_a.SumLeafCoversRight) == (
        False, 0.0, 0.0)
    assert mine_a.SplitValueHistogram.values == {}
    assert (theirs_a.Gain, theirs_a.Cover) == (3.0, 4.0)
    assert list(theirs.interactions) == [("a",), ("b",)]
    assert mine.Count == 0


def test_merge_shares_taken_over_records(sy):
    mine = sy.FeatureInteractions()
    theirs = collection(sy, interaction(sy, ("a",), 1.0, 2.0))
    mine.merge(theirs)
    mine.merge(theirs)
    assert (theirs.interactions[("a",)].Gain, theirs.interactions[("a",)].Cover) == (2.0, 4.0)
    mine.merge(mine)
    assert (mine.interactions[("a",)].Gain, mine.interactions[("a",)].Cover) == (4.0, 8.0)


def test_merge_failing_part_way_keeps_what_was_done(sy):
    mine = collection(sy, interaction(sy, ("a",), 1.0, 2.0), interaction(sy, ("c",), 1.0, 2.0))
    theirs = collection(
        sy, interaction(sy, ("b",), 1.0, 1.0), interaction(sy, ("a",), 1.0, 1.0),
        interaction(sy, ("c",), "x", 1.0),
    )
    with pytest.raises(TypeError):
        mine.merge(theirs)
    assert list(mine.interactions) == [("a",), ("c",), ("b",)]
    assert mine.interactions[("a",)].Gain == 2.0 and mine.interactions[("c",)].Gain == 1.0
    with pytest.raises(AttributeError):
        mine.merge(object())


def test_merge_of_a_mapping_changed_by_an_addition(sy):
    """An addition that empties the other collection's mapping ends the merge
    as iterating that mapping does, instead of the walk going on quietly."""
    tree = [split(0, "a", 1, 2, 2.0, 10.0), split(1, "b", 3, 4, 1.0, 6.0), leaf(2, 0.5, 4.0),
            leaf(3, 0.25, 2.0), leaf(4, -0.25, 4.0)]
    target = top_call(sy, parse_tree(sy, *tree))
    source = top_call(sy, parse_tree(sy, *tree))
    assert len(source.interactions) > 1

    class ClearsSource:
        def __radd__(self, other):
            source.interactions.clear()
            return other

    for fi in source.interactions.values():
        fi.Gain = ClearsSource()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        target.merge(source)


def test_histogram(sy):
    histogram = sy.SplitValueHistogram()
    assert histogram.add_value(0.5, 2) is None
    histogram.add_value(0.5, 3)
    assert histogram.values == {0.5: 5}
    other = sy.SplitValueHistogram()
    other.add_value(0.5, 2)
    other.add_value(0.7, 1)
    mine = sy.SplitValueHistogram()
    mine.add_value(0.5, 1)
    assert mine.merge(other) is None
    assert mine.values == {0.5: 3, 0.7: 1} and other.values == {0.5: 2, 0.7: 1}
    mine.merge(mine)
    assert mine.values == {0.5: 6, 0.7: 2}
    with pytest.raises(TypeError):
        mine.add_value([], 1)
    assert list(mine.values) == [0.5, 0.7]
