"""The collection driver, XgbModel.get_feature_interactions, with a recording
stand-in for the job pool and the object store."""

import gc
import os
import pickle
import re
import types

import pytest

from .conftest import all_records, leaf, parse_tree, reference_collection, split, top_call
from .test_walk import CROSSED, SPINE, STUMP, TWO_LEVELS

UUID_NAME = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
TIMING = re.compile(r"time to (collect|merge): (.*)")

JOB_KEYS = [
    "trees_file", "tree_indices", "dests_path", "pathMemo", "currentInteraction",
    "currentGain", "currentCover", "pathProbability", "depth", "deepening", "maxDeepening",
    "maxInteractionDepth", "treeFeatureInteractions",
]


class Recorder:
    """Stands in for the pool, the object store, the debug printer and psutil,
    in the module namespace, and logs every call the driver makes."""

    def __init__(self, sy, monkeypatch, cpus=2, fail_finish=None, fail_load_at=None,
                 fail_save_at=None):
        self.sy = sy
        self.events = []
        self.debug = []
        self.saved = {}
        self.pending = []
        self.in_job = False
        self.fail_finish = fail_finish
        self.fail_load_at = fail_load_at
        self.fail_save_at = fail_save_at
        self.real = {name: getattr(sy, name) for name in ("save_obj", "load_obj", "remove")}
        monkeypatch.setattr(sy, "small_job_pool", self.small_job_pool)
        monkeypatch.setattr(sy, "save_obj", self.save_obj)
        monkeypatch.setattr(sy, "load_obj", self.load_obj)
        monkeypatch.setattr(sy, "remove", self.remove)
        monkeypatch.setattr(sy, "print_debug", self.debug.append)
        monkeypatch.setattr(sy, "psutil", types.SimpleNamespace(cpu_count=lambda: cpus))

    def log(self, *event):
        if not self.in_job:
            self.events.append(event)

    def small_job_pool(self, *args, **kwargs):
        assert args == ()
        self.log("pool", list(kwargs.items()))
        return self

    def submit_tryget(self, *args, **kwargs):
        assert args == ()
        self.log("submit", kwargs)
        self.pending.append(kwargs)

    def finish(self, *args, **kwargs):
        assert args == () and kwargs == {}
        self.log("finish")
        pending, self.pending = self.pending, []
        if self.fail_finish is not None:
            raise self.fail_finish
        # Each batch runs once, from its second submission.
        self.in_job = True
        try:
            for submission in pending:
                if not submission["justcount"]:
                    submission["function"](*submission["args"], **submission["kwargs"])
        finally:
            self.in_job = False

    def save_obj(self, obj, path):
        self.log("save", path)
        if not self.in_job:
            if self.fail_save_at == len(self.saved):
                raise OSError("disk full")
            self.saved[path] = obj
        self.real["save_obj"](obj, path)

    def load_obj(self, path):
        self.log("load", path)
        if not self.in_job and self.fail_load_at == sum(e[0] == "load" for e in self.events) - 1:
            raise EOFError("truncated")
        return self.real["load_obj"](path)

    def remove(self, path):
        self.log("remove", path)
        self.real["remove"](path)

    def submissions(self):
        return [e[1] for e in self.events if e[0] == "submit"]


def leaf_model(sy, ntrees, verbosity=0):
    model = sy.XgbModel(verbosity)
    parser = sy.XgbModelParser()
    for k in range(ntrees):
        model.add_tree(sy.XgbTree(parser.parse_xgb_tree_node(leaf(0, k, 1))))
    return model


def tree_model(sy, verbosity=0):
    model = sy.XgbModel(verbosity)
    for lines in (SPINE, CROSSED, TWO_LEVELS, STUMP, SPINE, CROSSED, TWO_LEVELS):
        model.add_tree(parse_tree(sy, *lines))
    return model


@pytest.mark.parametrize(
    "ntrees, cpus, sizes",
    [
        (3, 8, [3]),
        (5, 1, [5]),
        (6, 8, [5, 1]),
        (21, 1, [6, 6, 6, 3]),
        (100, 8, [5] * 20),
        (101, 8, [5] * 20 + [1]),
        (1000, 8, [32] * 31 + [8]),
        (1000, 2, [125] * 8),
        (21, None, [6, 6, 6, 3]),  # no processor count: taken as 1
        (0, 8, []),
    ],
)
def test_batches(sy, monkeypatch, tmp_path, ntrees, cpus, sizes):
    pool = Recorder(sy, monkeypatch, cpus=cpus)
    result = leaf_model(sy, ntrees).get_feature_interactions(str(tmp_path), -1, 0)
    assert result.interactions == {}
    submissions = pool.submissions()
    assert [s["justcount"] for s in submissions] == [True] * len(sizes) + [False] * len(sizes)
    starts = [sum(sizes[:k]) for k in range(len(sizes))]
    expected = [list(range(i, i + n)) for i, n in zip(starts, sizes)]
    assert [s["kwargs"]["tree_indices"] for s in submissions] == expected * 2
    assert os.listdir(tmp_path) == []


def test_call_sequence(sy, monkeypatch, tmp_path):
    pool = Recorder(sy, monkeypatch, cpus=1)
    model = tree_model(sy)
    trees = list(model.XgbTrees)
    result = model.get_feature_interactions(str(tmp_path), 2, -1)

    kinds = [e[0] for e in pool.events]
    assert kinds == (["pool", "save", "save"] + ["submit"] * 4 + ["finish"]
                     + ["remove", "remove", "load", "remove", "load", "remove"])
    assert pool.events[0][1] == [("logger", None), ("shutdown", True), ("terminate", True),
                                 ("kill", True)]
    tree_files = [pool.events[1][1], pool.events[2][1]]
    submissions = pool.submissions()
    dests = [s["kwargs"]["dests_path"] for s in submissions[:2]]
    paths = tree_files + dests
    assert len(set(paths)) == 4
    for path in paths:
        assert os.path.dirname(path) == str(tmp_path)
        assert UUID_NAME.fullmatch(os.path.basename(path))
    # batch files hold lists of the model's own tree objects
    saved = [pool.saved[path] for path in tree_files]
    assert [type(batch) for batch in saved] == [list, list]
    assert all(a is b for a, b in zip(saved[0] + saved[1], trees)) and len(saved[0]) == 5
    assert [e[1] for e in pool.events[8:]] == tree_files + [dests[0], dests[0], dests[1], dests[1]]

    for k, submission in enumerate(submissions):
        assert list(submission) == ["logger", "function", "out", "justcount", "args", "kwargs"]
        assert submission["logger"] is None and submission["out"] == []
        assert submission["function"] is sy.collect_feature_interactions
        assert submission["args"] == ()
        assert submission["justcount"] is (k < 2)
        kwargs = submission["kwargs"]
        assert list(kwargs) == JOB_KEYS
        batch = k % 2
        assert kwargs == dict(
            trees_file=tree_files[batch], tree_indices=[[0, 1, 2, 3, 4], [5, 6]][batch],
            dests_path=dests[batch], pathMemo=None, currentInteraction=[], currentGain=0,
            currentCover=0, pathProbability=1.0, depth=0.0, deepening=0, maxDeepening=-1,
            maxInteractionDepth=2, treeFeatureInteractions=None,
        )
        assert type(kwargs["currentGain"]) is int and type(kwargs["depth"]) is float
    # the two submissions of a batch: equal, but nothing shared
    first, second = submissions[0], submissions[2]
    assert first["out"] is not second["out"] and first["kwargs"] is not second["kwargs"]
    for key in ("tree_indices", "currentInteraction"):
        assert first["kwargs"][key] is not second["kwargs"][key]

    assert result is model._xgb_feature_interactions
    assert not hasattr(model, "XgbTrees")
    assert (model._maxInteractionDepth, model._maxDeepening) == (2, -1)
    assert os.listdir(tmp_path) == []
    expected = top_call(sy, trees[0], -1, 2)
    for tree in trees[1:]:
        expected.merge(top_call(sy, tree, -1, 2))
    assert all_records(result) == all_records(expected)


def debug_lines(pool):
    lines = []
    for text in pool.debug:
        match = TIMING.fullmatch(text)
        if match:
            float(match.group(2))
            text = "time to " + match.group(1)
        lines.append(text)
    return lines


@pytest.mark.parametrize(
    "verbosity, max_depth, expected_debug, expected_out",
    [
        (0, -1, [], ""),
        (1, -1, ["Collecting feature interactions"],
         "6 feature interactions have been collected.\n"),
        (1, 3, ["Collecting feature interactions up to depth 3"],
         "6 feature interactions have been collected.\n"),
        (2, -1, ["Collecting feature interactions",
                 "collecting feature interactions for trees 0 ... 5",
                 "collecting feature interactions for trees 5 ... 7",
                 "collecting feature interactions for trees 0 ... 5",
                 "collecting feature interactions for trees 5 ... 7"],
         "6 feature interactions have been collected.\n"),
    ],
)
def test_messages(sy, monkeypatch, tmp_path, capsys, verbosity, max_depth, expected_debug,
                  expected_out):
    pool = Recorder(sy, monkeypatch, cpus=1)
    tree_model(sy, verbosity).get_feature_interactions(str(tmp_path), max_depth, 0)
    assert debug_lines(pool) == expected_debug + ["time to collect", "time to merge"]
    assert capsys.readouterr().out == expected_out


def test_timing_format(sy, monkeypatch, tmp_path):
    pool = Recorder(sy, monkeypatch)
    ticks = iter([100.0, 100.000123456, 200.0, 212.3456789])
    monkeypatch.setattr(sy, "time", types.SimpleNamespace(time=lambda: next(ticks)))
    leaf_model(sy, 2).get_feature_interactions(str(tmp_path), -1, 0)
    collect, merge = pool.debug
    assert collect.startswith("time to collect: 0.00012346")
    assert merge == "time to merge: 12.346"


def test_model_without_trees(sy, monkeypatch, tmp_path, capsys):
    pool = Recorder(sy, monkeypatch)
    model = sy.XgbModel(1)
    result = model.get_feature_interactions(str(tmp_path), -1, 0)
    assert [e[0] for e in pool.events] == ["pool", "finish"]
    assert debug_lines(pool) == ["Collecting feature interactions", "time to collect",
                                 "time to merge"]
    assert capsys.readouterr().out == "0 feature interactions have been collected.\n"
    assert result.interactions == {} and not hasattr(model, "XgbTrees")


def test_kept_result_is_returned_at_once(sy, monkeypatch, tmp_path):
    model = tree_model(sy, 2)
    pool = Recorder(sy, monkeypatch)
    result = model.get_feature_interactions(str(tmp_path), 1, 0)
    pool.events.clear()
    pool.debug.clear()
    assert model.get_feature_interactions("/nonexistent", 5, 7) is result
    assert pool.events == [] and pool.debug == []
    assert (model._maxInteractionDepth, model._maxDeepening) == (1, 0)
    with pytest.raises(AttributeError, match="XgbTrees"):
        model.add_tree(None)
    # dropping the result does not bring the trees back
    model._xgb_feature_interactions = None
    with pytest.raises(AttributeError, match="XgbTrees"):
        model.get_feature_interactions(str(tmp_path), 1, 0)
    assert model._xgb_feature_interactions is None


@pytest.mark.parametrize(
    "failure",
    [
        dict(fail_finish=RuntimeError("pool broke")),
        dict(fail_load_at=1),  # the second result file
        dict(fail_load_at=0),
        dict(fail_save_at=1),  # the second batch file
    ],
    ids=["finish", "second-result", "first-result", "second-batch"],
)
def test_failed_collection_leaves_nothing_behind(sy, monkeypatch, tmp_path, failure):
    model = tree_model(sy)
    tree_objects = list(model.XgbTrees)
    pool = Recorder(sy, monkeypatch, cpus=1, **failure)
    with pytest.raises((RuntimeError, EOFError, OSError)) as info:
        model.get_feature_interactions(str(tmp_path), -1, 0)
    if "fail_finish" in failure:
        assert info.value is failure["fail_finish"]
    assert model._xgb_feature_interactions is None
    assert model.XgbTrees == tree_objects
    assert os.listdir(tmp_path) == []
    # a retry can succeed
    pool.fail_finish = pool.fail_load_at = pool.fail_save_at = None
    result = model.get_feature_interactions(str(tmp_path), -1, 0)
    assert len(result.interactions) == 6 and model._xgb_feature_interactions is result
    assert os.listdir(tmp_path) == []


def test_collection_with_the_real_pool(tmp_path):
    """The native module on the package's own pool, jobs in worker processes."""
    import quorlith.sylvane as native

    from . import reference

    lines = (SPINE, CROSSED, TWO_LEVELS, STUMP) * 6
    model, reference_model = native.XgbModel(), reference.XgbModel()
    for tree_lines in lines:
        model.add_tree(parse_tree(native, *tree_lines))
        reference_model.add_tree(parse_tree(reference, *tree_lines))
    expected = reference_collection(reference_model, str(tmp_path), -1, -1)
    result = model.get_feature_interactions(str(tmp_path), -1, -1)
    assert isinstance(result, native.FeatureInteractions)
    assert all_records(result) == all_records(expected)
    assert os.listdir(tmp_path) == []


def test_too_deep_tree_fails_the_collection_cleanly(sy, monkeypatch, tmp_path):
    parser = sy.XgbModelParser()
    tree = bottom = sy.XgbTree(parser.parse_xgb_tree_node(leaf(0, 0, 1)))
    for number in range(1, 50001):
        top = sy.XgbTree(parser.parse_xgb_tree_node(split(number, "f", 1, 2, 1.0, 1.0)))
        top.left, top.right, tree = tree, bottom, top
    model = sy.XgbModel()
    model.add_tree(tree)
    Recorder(sy, monkeypatch)
    # The object store refuses a value nested deeper than the pickler writes
    # with a PicklingError saying so, the pickler's RecursionError its cause.
    with pytest.raises((RecursionError, pickle.PicklingError)) as info:
        model.get_feature_interactions(str(tmp_path), -1, -1)
    assert isinstance(info.value, RecursionError) or (
        "nests deeper" in str(info.value) and isinstance(info.value.__cause__, RecursionError))
    assert model.XgbTrees == [tree] and model._xgb_feature_interactions is None
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# The native collection on the real object store, its batches run in this process


@pytest.fixture
def native(monkeypatch):
    import quorlith.sylvane as native

    from .conftest import SerialPool

    monkeypatch.setattr(native, "small_job_pool", SerialPool)
    monkeypatch.setattr(native, "print_debug", lambda text: None)
    return native


def two_batch_model(native):
    """Ten trees: two batches of five, so two result files."""
    model = native.XgbModel()
    for lines in (STUMP, TWO_LEVELS, SPINE, CROSSED, STUMP) * 2:
        model.add_tree(parse_tree(native, *lines))
    return model


class StoreProxy:
    """Stands in for the store in sys.modules as a lazy-import proxy does: its
    attributes are the store's, but once armed, looking up `name` runs code that
    is interrupted. The store's step is handed out as one wrapper, which arms
    the proxy after the first file when `later`."""

    def __init__(self, store, name, later):
        self._store, self._name, self._armed = store, name, not later

        def step(path):
            answer = store._merge_step(path)
            self._armed = True
            return answer

        self._step = step

    def __getattr__(self, attr):
        if attr == self._name and self._armed:
            raise KeyboardInterrupt
        return self._step if attr == "_merge_step" else getattr(self._store, attr)


class InterruptingKey:
    """A namespace key hashing as `name`; once armed, the next comparison with it
    is interrupted."""

    def __init__(self, name):
        self.hash, self.armed = hash(name), False

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            raise KeyboardInterrupt
        return False


def interrupt_namespace_lookup(native, monkeypatch, request, name, module=None):
    """Arms a key that the look-up of `name` in the namespace of `module` (the
    tree-model module's, by default) compares with, after the first result file
    has been read."""
    namespace = vars(native if module is None else module)
    order = list(namespace)
    value = namespace.pop(name)
    key = InterruptingKey(name)
    namespace[key] = None  # probed before `name`, put back after it
    namespace[name] = value

    def remove_key():  # the namespace as it was, in its order
        key.armed = False
        del namespace[key]
        now = dict(namespace)
        namespace.clear()
        namespace.update((k, now.pop(k)) for k in order if k in now)
        namespace.update(now)

    request.addfinalizer(remove_key)
    import quorlith.fenwix as fenwix

    real_step = fenwix._merge_step

    def step(path):
        answer = real_step(path)
        key.armed = True
        return answer

    monkeypatch.setattr(fenwix, "_merge_step", step)  # where the driver looks it up


class PoolWithoutCancel:
    """A pool that fails the first submission, and whose `cancel` look-up is
    interrupted."""

    def __init__(self, **kwargs):
        self.finished = False

    def submit_tryget(self, **kwargs):
        raise RuntimeError("no room for jobs")

    def finish(self):
        self.finished = True

    @property
    def cancel(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("lookup", [
    "store load_obj, first file", "store step, first file", "store load_obj, later file",
    "store step, later file", "namespace load_obj, later file", "store module name, later file",
    "pool cancel",
])
def test_an_interrupt_in_a_lookup_is_raised_not_taken_for_a_miss(native, monkeypatch, request,
                                                                  tmp_path, lookup):
    import sys

    import quorlith.fenwix as fenwix

    where, _, when = lookup.partition(", ")
    if where == "store module name":
        # The store's merge is told from another module's by the store's name.
        import quorlith._sylvane_store as store

        interrupt_namespace_lookup(native, monkeypatch, request, "__name__", store)
    elif where.startswith("store"):
        name = "load_obj" if where.endswith("load_obj") else "_merge_step"
        monkeypatch.setitem(sys.modules, "quorlith.fenwix",
                            StoreProxy(fenwix, name, when == "later file"))
    elif where.startswith("namespace"):
        interrupt_namespace_lookup(native, monkeypatch, request, "load_obj")
    else:
        monkeypatch.setattr(native, "small_job_pool", PoolWithoutCancel)
    model = two_batch_model(native)
    trees = list(model.XgbTrees)
    with pytest.raises(KeyboardInterrupt):
        model.get_feature_interactions(str(tmp_path), -1, -1)
    assert model._xgb_feature_interactions is None and model.XgbTrees == trees
    assert os.listdir(tmp_path) == []


class ObservedSum(float):
    """A gain or cover that notes whether the collector is on when it is added to."""

    seen = []

    def __iadd__(self, other):
        ObservedSum.seen.append(gc.isenabled())
        return ObservedSum(float(self) + other)


def test_a_result_factory_filled_with_caller_sums_sees_the_collector_on(native, monkeypatch,
                                                                        tmp_path):
    own = native.FeatureInteractions
    names = sorted(two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1)
                   .interactions)
    factory_saw = []

    def factory():
        # Binds the module's own class back and hands out a result it filled.
        factory_saw.append(gc.isenabled())
        monkeypatch.setattr(native, "FeatureInteractions", own)
        result = own()
        for name in names:
            fi = native.FeatureInteraction.__new__(native.FeatureInteraction)
            fi.Gain, fi.Cover = ObservedSum(0.0), ObservedSum(0.0)
            result.interactions[name] = fi
        return result

    monkeypatch.setattr(native, "FeatureInteractions", factory)
    monkeypatch.setattr(ObservedSum, "seen", [])
    result = two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1)
    assert sorted(result.interactions) == names
    assert factory_saw == [True]
    assert ObservedSum.seen and all(ObservedSum.seen), ObservedSum.seen
    assert gc.isenabled()


def test_a_stored_collection_without_its_mapping_is_refused_by_every_merge(native, monkeypatch,
                                                                           tmp_path):
    """A result file holding a collection whose slots were never set is not
    what a job writes, nor what `result.merge(part)` takes: the one-step merge
    leaves it to the general one, and both refuse it as damaged."""
    def job(trees_file, tree_indices, dests_path, **kwargs):
        native.save_obj([native.FeatureInteractions.__new__(native.FeatureInteractions)],
                        dests_path)

    monkeypatch.setattr(native, "collect_feature_interactions", job)
    with pytest.raises(pickle.UnpicklingError, match="the interactions of item 0 of a job's"):
        two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1)
    assert os.listdir(tmp_path) == []


def part_new_to_the_result(native):
    part = native.FeatureInteractions()
    record = native.FeatureInteraction.__new__(native.FeatureInteraction)
    record.Gain, record.Cover = 1.0, 1.0
    part.interactions[("never seen",)] = record
    return part


def second_batch_writes(native, monkeypatch, write):
    """The batch job as it is for the first of two batches; `write(path)`
    writes the second's result file."""
    real_job = native.collect_feature_interactions

    def job(**kwargs):
        if kwargs["tree_indices"][0] == 0:
            return real_job(**kwargs)
        write(kwargs["dests_path"])

    monkeypatch.setattr(native, "collect_feature_interactions", job)


def results_made(native, monkeypatch, result_class):
    """The next collection's result made by a factory, of the module's own
    class (`result_class` "own", merged in one step) or the caller's
    subclass (merged part by part), which binds the module's class back:
    the list the result is put in."""
    own, made = native.FeatureInteractions, []

    class Mine(own):
        pass

    def factory():
        monkeypatch.setattr(native, "FeatureInteractions", own)
        made.append(own() if result_class == "own" else Mine())
        return made[-1]

    monkeypatch.setattr(native, "FeatureInteractions", factory)
    return made


@pytest.mark.parametrize("result_class", ["own", "caller's"])
@pytest.mark.parametrize("wrong, refusal", [
    (lambda part: None, "a job's result is not a list of FeatureInteractions but NoneType"),
    (lambda part: [part, 1], "item 1 of a job's result is not a FeatureInteractions but int"),
    (lambda part: [part, {}], "item 1 of a job's result is not a FeatureInteractions but dict"),
    (lambda part: [part, type(part).__new__(type(part))],
     "the interactions of item 1 of a job's result are not a dict"),
])
def test_a_result_of_another_shape_is_refused_before_any_of_it_is_merged(
        native, monkeypatch, tmp_path, wrong, refusal, result_class):
    """The second batch's file holds a sound part, then a wrong one: the
    collection fails with the store's refusal, and the result it merged into
    (the module's own class, merged in one step, or the caller's, part by
    part) holds the first batch's names only."""
    names = sorted(two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1)
                   .interactions)
    second_batch_writes(native, monkeypatch, lambda path: native.save_obj(
        wrong(part_new_to_the_result(native)), path))
    made = results_made(native, monkeypatch, result_class)
    with pytest.raises(pickle.UnpicklingError) as info:
        two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1)
    assert str(info.value) == "damaged object file: " + refusal
    assert sorted(made[0].interactions) == names  # the first batch's; not ("never seen",)
    assert os.listdir(tmp_path) == []


def record_of(native, **sums):
    """A FeatureInteraction with only the slots `sums` set."""
    record = native.FeatureInteraction.__new__(native.FeatureInteraction)
    for slot, value in sums.items():
        setattr(record, slot, value)
    return record


# A record of the wrong shape for the merge, which adds each record's Gain and
# Cover to the result's record of its name, or keeps it as that record: what
# it is, and the refusal's text. Each stands under a name the first batch
# gave, but the last, under a name new to the result.
WRONG_RECORDS = {
    "without its Gain": (lambda native: record_of(native, Cover=1.0),
                         "a record of item 0 of a job's result has no Gain"),
    "without its Cover": (lambda native: record_of(native, Gain=1.0),
                          "a record of item 0 of a job's result has no Cover"),
    "its Gain None": (lambda native: record_of(native, Gain=None, Cover=1.0),
                      "the Gain of a record of item 0 of a job's result is not a number but"
                      " NoneType"),
    "its Cover a text": (lambda native: record_of(native, Gain=1.0, Cover="1"),
                         "the Cover of a record of item 0 of a job's result is not a number but"
                         " str"),
    "its Gain an int too large for a float": (
        lambda native: record_of(native, Gain=10**400, Cover=1.0),
        "the Gain of a record of item 0 of a job's result is too large for a float"),
    "an int": (lambda native: 1,
               "a record of item 0 of a job's result is not a FeatureInteraction but int"),
    "a collection": (lambda native: native.FeatureInteractions(),
                     "a record of item 0 of a job's result is not a FeatureInteraction but"
                     " FeatureInteractions"),
    "a dict, under a new name": (
        lambda native: {"Gain": 1.0, "Cover": 1.0},
        "a record of item 0 of a job's result is not a FeatureInteraction but dict"),
}

# How the job writes its result: packed, as one part (the one-step merge) or
# with an empty part after it (unpacked, then merged part by part); pickled.
RESULT_FORMS = {
    "packed, one part": lambda native, part, path: native.save_obj([part], path),
    "packed, two parts": lambda native, part, path: native.save_obj(
        [part, native.FeatureInteractions()], path),
    "pickled": lambda native, part, path: pickled_to(path, [part]),
}


def pickled_to(path, value):
    with open(path, "wb") as f:
        pickle.dump(value, f)


@pytest.mark.parametrize("result_class", ["own", "caller's"])
@pytest.mark.parametrize("form", list(RESULT_FORMS))
@pytest.mark.parametrize("wrong", list(WRONG_RECORDS))
def test_a_record_of_the_wrong_shape_is_refused_before_any_of_it_is_merged(
        native, monkeypatch, tmp_path, wrong, form, result_class):
    """The second batch's file holds one record of the wrong shape: every
    merge (one step, unpacked then merged, the general merge into the
    caller's class) refuses it as damaged, and the result it merged into
    holds the first batch's records as they were."""
    make, refusal = WRONG_RECORDS[wrong]
    second = []  # what the second batch's job writes
    second_batch_writes(native, monkeypatch, lambda path: RESULT_FORMS[form](
        native, second[0], path) if second else native.save_obj([], path))

    def sums(result):
        return {name: (fi.Gain, fi.Cover) for name, fi in result.interactions.items()}

    first = sums(two_batch_model(native).get_feature_interactions(str(tmp_path), -1, -1))
    part = native.FeatureInteractions()
    part.interactions[("never seen",) if "new name" in wrong else min(first)] = make(native)
    second.append(part)
    made = results_made(native, monkeypatch, result_class)
    model = two_batch_model(native)
    trees = list(model.XgbTrees)
    with pytest.raises(pickle.UnpicklingError) as info:
        model.get_feature_interactions(str(tmp_path), -1, -1)
    assert str(info.value) == "damaged object file: " + refusal
    assert len(made) == 1 and sums(made[0]) == first
    assert model.XgbTrees == trees and os.listdir(tmp_path) == []


@pytest.mark.parametrize("answer, error", [([1], AttributeError), (None, TypeError)])
def test_a_callers_own_load_obj_answers_for_itself(sy, monkeypatch, tmp_path, answer, error):
    """What a rebound load_obj gives is merged as given: a value of another
    shape fails with the merge's own error, not the store's refusal."""
    Recorder(sy, monkeypatch)
    monkeypatch.setattr(sy, "load_obj", lambda path: answer)
    with pytest.raises(error):
        tree_model(sy).get_feature_interactions(str(tmp_path), -1, -1)
    assert os.listdir(tmp_path) == []
