"""Faults found by the fuzzing and leak work, kept as regression cases."""

import pytest

from .conftest import leaf, parse_tree, split, top_call

TREE = [split(0, "a", 1, 2, 2.0, 10.0), split(1, "b", 3, 4, 1.0, 6.0), leaf(2, 0.5, 4.0),
        leaf(3, 0.25, 2.0), leaf(4, -0.25, 4.0)]


def test_merge_of_a_mapping_changed_by_an_addition(sy):
    """An addition that empties the other collection's mapping ends the merge
    as iterating that mapping does, instead of the walk going on quietly."""
    target = top_call(sy, parse_tree(sy, *TREE))
    source = top_call(sy, parse_tree(sy, *TREE))
    assert len(source.interactions) > 1

    class ClearsSource:
        def __radd__(self, other):
            source.interactions.clear()
            return other

    for fi in source.interactions.values():
        fi.Gain = ClearsSource()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        target.merge(source)
