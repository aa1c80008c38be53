import os

import pytest

import quorlith.sylvane as native

from . import reference

DATA_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")

IMPLEMENTATIONS = {"native": native, "reference": reference}


@pytest.fixture(params=sorted(IMPLEMENTATIONS))
def sy(request):
    """The module under test: the native one, and the plain-Python reference
    the real-dump comparisons rely on, which must pass the same cases."""
    return IMPLEMENTATIONS[request.param]


def split(number, feature, yes, no, gain, cover, value=0.5):
    return "{}:[{}<{}] yes={},no={},missing={},gain={},cover={}".format(
        number, feature, value, yes, no, yes, gain, cover
    )


def leaf(number, value, cover):
    return "{}:leaf={},cover={}".format(number, value, cover)


def tree_text(*lines):
    return "\n".join(lines) + "\n"


def parse_tree(module, *lines):
    """One tree of a model read from memory."""
    model = module.XgbModelParser().get_xgb_model_from_memory([tree_text(*lines)], -1)
    (tree,) = model.XgbTrees
    return tree


def top_call(module, tree, max_deepening=0, max_depth=-1, tree_idx=0, chain=None, result=None):
    """A per-tree call as the batch job makes it."""
    return module.collect_feature_interaction(
        tree, tree_idx, None, [] if chain is None else chain, 0, 0, 1.0, 0.0, 0,
        max_deepening, max_depth, result,
    )


def record_fields(fi):
    """Everything a record holds, floats as exact hex texts."""

    def exact(value):
        return value.hex() if isinstance(value, float) else value

    return (
        fi.Name,
        fi.Depth,
        exact(fi.Gain),
        exact(fi.Cover),
        fi.HasLeafStatistics,
        exact(fi.SumLeafValuesLeft),
        exact(fi.SumLeafCoversLeft),
        exact(fi.SumLeafValuesRight),
        exact(fi.SumLeafCoversRight),
        dict(fi.SplitValueHistogram.values),
    )


def all_records(interactions):
    return [record_fields(fi) for fi in interactions.interactions.values()]


class SerialPool:
    """A job pool that runs each batch once, in this process, at finish."""

    def __init__(self, **kwargs):
        self.jobs = {}

    def submit_tryget(self, logger, function, out, justcount, args, kwargs):
        self.jobs[kwargs["dests_path"]] = (function, args, kwargs)

    def finish(self):
        for function, args, kwargs in self.jobs.values():
            function(*args, **kwargs)


def reference_collection(model, tmp_dir, max_depth, max_deepening):
    """The reference driver's result, its batches run in this process."""
    saved = reference.small_job_pool
    reference.small_job_pool = SerialPool
    try:
        return model.get_feature_interactions(tmp_dir, max_depth, max_deepening)
    finally:
        reference.small_job_pool = saved
