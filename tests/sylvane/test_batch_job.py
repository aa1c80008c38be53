"""The batch job: load a batch of trees, walk each, merge, store the result."""

import os

import pytest

from .conftest import all_records, leaf, parse_tree, split, top_call

STUMP_A = [split(0, "a", 1, 2, 2.0, 10.0), leaf(1, 0.5, 4.0), leaf(2, -0.5, 6.0)]
STUMP_A2 = [split(0, "a", 1, 2, 1.0, 8.0), leaf(1, 0.25, 3.0), leaf(2, 0.75, 5.0)]
STUMP_B = [split(0, "b", 1, 2, 3.0, 7.0), leaf(1, 1.0, 2.0), leaf(2, -1.0, 5.0)]


def job_keywords(max_deepening=0, max_depth=-1):
    return dict(
        pathMemo=None, currentInteraction=[], currentGain=0, currentCover=0,
        pathProbability=1.0, depth=0.0, deepening=0, maxDeepening=max_deepening,
        maxInteractionDepth=max_depth, treeFeatureInteractions=None,
    )


def run_job(sy, tmp_path, trees, indices, **keywords):
    trees_file, dests_path = str(tmp_path / "batch"), str(tmp_path / "result")
    if not os.path.exists(trees_file):
        sy.save_obj(trees, trees_file)
    kwargs = dict(job_keywords(), **keywords)
    assert sy.collect_feature_interactions(
        trees_file=trees_file, tree_indices=indices, dests_path=dests_path, **kwargs
    ) is None
    return sy.load_obj(dests_path)


def summary(fis):
    return [(fi.Name, fi.Gain, fi.Cover, fi.HasLeafStatistics, fi.SumLeafValuesLeft,
             fi.SumLeafCoversRight) for fi in fis.interactions.values()]


@pytest.mark.parametrize(
    "trees, indices, expected",
    [
        ([STUMP_A], [0], [(("a",), 2.0, 10.0, True, 0.5, 6.0)]),
        # no name mixes the features of two trees
        ([STUMP_A, STUMP_B], [4, 5], [(("a",), 2.0, 10.0, True, 0.5, 6.0),
                                      (("b",), 3.0, 7.0, True, 1.0, 5.0)]),
        # gain and cover summed; leaf statistics are the first tree's
        ([STUMP_A, STUMP_A2], [0, 1], [(("a",), 3.0, 18.0, True, 0.5, 6.0)]),
        # trees beyond the indices are not collected
        ([STUMP_A, STUMP_B], [0], [(("a",), 2.0, 10.0, True, 0.5, 6.0)]),
    ],
)
def test_batch_result(sy, tmp_path, trees, indices, expected):
    stored = run_job(sy, tmp_path, [parse_tree(sy, *t) for t in trees], indices)
    assert isinstance(stored, list) and len(stored) == 1
    (result,) = stored
    assert isinstance(result, sy.FeatureInteractions)
    assert summary(result) == expected


def test_batch_equals_walk_and_merge(sy, tmp_path):
    from .test_walk import CROSSED, SPINE, TWO_LEVELS

    texts = [SPINE, CROSSED, TWO_LEVELS, STUMP_A]
    expected = top_call(sy, parse_tree(sy, *texts[0]), -1, 2)
    for lines in texts[1:]:
        expected.merge(top_call(sy, parse_tree(sy, *lines), -1, 2))
    (result,) = run_job(sy, tmp_path, [parse_tree(sy, *t) for t in texts], [0, 1, 2, 3],
                        maxDeepening=-1, maxInteractionDepth=2)
    assert all_records(result) == all_records(expected)


def test_each_walk_call_goes_to_the_walk_bound_before_its_arguments(sy, tmp_path, monkeypatch):
    """`collect_feature_interaction(tree=trees[i], tree_idx=tree_indices[i], ...)`
    looks the walk up before it reads its arguments: an index read that rebinds
    the walk sends the next tree's call, not this one's, to the new binding."""
    walk = sy.collect_feature_interaction
    monkeypatch.setattr(sy, "collect_feature_interaction", walk)
    spies, top_calls = [], []

    def make_spy():
        def spy(tree, tree_idx, *args, **kwargs):
            if tree.node.Number == 0:
                top_calls.append((spies.index(spy), tree_idx))
            return walk(tree, tree_idx, *args, **kwargs)
        spies.append(spy)
        return spy

    class Indices(list):
        def __getitem__(self, i):
            sy.collect_feature_interaction = make_spy()
            return list.__getitem__(self, i)

    (result,) = run_job(sy, tmp_path, [parse_tree(sy, *STUMP_A), parse_tree(sy, *STUMP_B)],
                        Indices([0, 1]))
    # tree 0 went to the walk bound before its index was read; tree 1 to the
    # spy that read made
    assert top_calls == [(0, 1)]
    assert sorted(result.interactions) == [("a",), ("b",)]


def test_job_changes_none_of_its_arguments(sy, tmp_path):
    keywords = job_keywords()
    chain, indices = keywords["currentInteraction"], [0, 1]
    run_job(sy, tmp_path, [parse_tree(sy, *STUMP_A), parse_tree(sy, *STUMP_B)], indices, **keywords)
    assert chain == [] and indices == [0, 1]
    assert keywords == job_keywords()


def test_job_run_again_writes_the_same_result(sy, tmp_path):
    trees = [parse_tree(sy, *STUMP_A), parse_tree(sy, *STUMP_B)]
    first = all_records(run_job(sy, tmp_path, trees, [0, 1])[0])
    sy.remove(str(tmp_path / "result"))
    assert all_records(run_job(sy, tmp_path, trees, [0, 1])[0]) == first


@pytest.mark.parametrize(
    "trees, indices, extra, error",
    [
        ([], [0], {}, IndexError),
        ([STUMP_A], [], {}, IndexError),
        ([STUMP_A], [0, 1], {}, IndexError),
        ([STUMP_A], [0], {"tree": None}, TypeError),
        ([STUMP_A], [0], {"unknown": 1}, TypeError),
        ([STUMP_A, "broken"], [0, 1], {}, AttributeError),
    ],
)
def test_failing_job_writes_no_result(sy, tmp_path, trees, indices, extra, error):
    parsed = []
    for lines in trees:
        if lines == "broken":
            node = sy.XgbModelParser().parse_xgb_tree_node(split(0, "a", 1, 2, 1.0, 1.0))
            parsed.append(sy.XgbTree(node))  # a split without children
        else:
            parsed.append(parse_tree(sy, *lines))
    with pytest.raises(error):
        run_job(sy, tmp_path, parsed, indices, **extra)
    assert not os.path.exists(tmp_path / "result")


def test_too_many_positional_arguments(sy, tmp_path):
    with pytest.raises(TypeError):
        sy.collect_feature_interactions("a", [0], "b", None)
