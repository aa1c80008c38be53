"""The platform stand-in quorlith.fenwix: the object store and the job pool,
as the tree-model module uses them, across real worker processes."""

import os
import pickle
import stat
import time

import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy

from tests.sylvane.conftest import record_fields

from .support import TREE


def node_fields(node):
    return dict(vars(node))


def tree_fields(tree):
    if tree is None:
        return None
    return (list(vars(tree)), node_fields(tree.node), tree_fields(tree.left),
            tree_fields(tree.right))


def test_trees_round_trip_through_the_store(tmp_path):
    trees = sy.XgbModelParser().get_xgb_model_from_memory([TREE, TREE], -1).XgbTrees
    path = str(tmp_path / "batch")
    fenwix.save_obj(trees, path)
    back = fenwix.load_obj(path)
    assert [tree_fields(t) for t in back] == [tree_fields(t) for t in trees]
    assert all(type(t) is sy.XgbTree and type(t.node) is sy.XgbTreeNode for t in back)


def test_results_round_trip_with_their_order(tmp_path):
    tree = sy.XgbModelParser().get_xgb_model_from_memory([TREE], -1).XgbTrees[0]
    result = sy.collect_feature_interaction(tree, 0, None, [], 0, 0, 1.0, 0.0, 0, -1, -1, None)
    result.interactions[("z",)] = result.interactions.pop(("a",))  # an order that is not sorted
    path = str(tmp_path / "result")
    fenwix.save_obj([result], path)
    (back,) = fenwix.load_obj(path)
    assert type(back) is sy.FeatureInteractions and back.Count == 0
    assert list(back.interactions) == list(result.interactions)
    assert [record_fields(fi) for fi in back.interactions.values()] == [
        record_fields(fi) for fi in result.interactions.values()]


def test_stored_file_is_private_and_written_whole(tmp_path):
    path = tmp_path / "obj"
    fenwix.save_obj({"a": [1, 2.5, "x"]}, str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    fenwix.save_obj({"b": 2}, str(path))  # a job run again writes its result again
    assert fenwix.load_obj(str(path)) == {"b": 2}
    assert os.listdir(tmp_path) == ["obj"]


def test_failed_store_leaves_no_file(tmp_path):
    class Unpicklable:
        def __reduce__(self):
            raise ValueError("no")

    with pytest.raises(ValueError):
        fenwix.save_obj([Unpicklable()], str(tmp_path / "obj"))
    assert os.listdir(tmp_path) == []


class Peek:
    """Pickling it notes what the folder holds in the middle of the save."""

    def __init__(self, folder, seen):
        self.folder, self.seen = folder, seen

    def __reduce__(self):
        self.seen.append(sorted(os.listdir(self.folder)))
        return (range, (3,))


@pytest.fixture(params=["without a name", "named"])
def files(request, monkeypatch):
    """How saves make their files: without a name where the file system can, or (as
    where it cannot) under a temporary name."""
    if request.param == "named":
        monkeypatch.setattr(fenwix._store._fenwix_pool, "create_unnamed", lambda directory: None)
    return request.param


@pytest.mark.parametrize("there", [None, "file", "link to a file", "dangling link", "folder"])
def test_a_save_replaces_what_is_there_and_leaves_no_other_name(tmp_path, files, there):
    folder = tmp_path / "folder"
    folder.mkdir()
    path, target = folder / "obj", tmp_path / "target"
    target.write_text("kept")
    if there == "file":
        path.write_text("old")
    elif there == "folder":
        path.mkdir()
    elif there is not None:
        path.symlink_to(target if there == "link to a file" else tmp_path / "nowhere")
    before = sorted(os.listdir(folder))
    seen = []
    if there == "folder":
        with pytest.raises(IsADirectoryError) as raised:
            fenwix.save_obj([Peek(str(folder), seen)], str(path))
        assert raised.value.filename == str(path)
        assert path.is_dir()
    else:
        fenwix.save_obj([Peek(str(folder), seen)], str(path))
        assert fenwix.load_obj(str(path)) == [range(3)]
        assert not path.is_symlink() and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert target.read_text() == "kept"  # a link at `path` is replaced, never followed
    assert sorted(os.listdir(folder)) == ["obj"]
    # In the middle of the save: a file without a name shows nowhere.
    temporary = [name for name in seen[0] if name not in before]
    assert len(temporary) == (files == "named")
    assert all(name.startswith(".fenwix-") for name in temporary)


def test_a_missing_folder_is_named_in_the_error(tmp_path, files):
    path = str(tmp_path / "missing" / "obj")
    with pytest.raises(FileNotFoundError) as raised:
        fenwix.save_obj([1], path)
    assert raised.value.filename == path
    assert os.listdir(tmp_path) == []


class Sneaky:
    def __reduce__(self):
        return (os.getcwd, ())


@pytest.mark.parametrize("payload", [Sneaky(), pickle.loads, os.path.join, fenwix.remove])
def test_loading_refuses_foreign_globals(tmp_path, payload):
    path = tmp_path / "obj"
    path.write_bytes(pickle.dumps(payload, protocol=5))
    with pytest.raises(pickle.UnpicklingError):
        fenwix.load_obj(str(path))


# Jobs for the pool; they must be importable by name in the workers.
def record_pid(path):
    with open(path, "a") as f:
        f.write("%d\n" % os.getpid())


def wait_for(mine, other):
    """Writes `mine`, then waits for another job to write `other`."""
    open(mine, "w").close()
    deadline = time.monotonic() + 20
    while not os.path.exists(other):
        if time.monotonic() > deadline:
            raise TimeoutError(other)
        time.sleep(0.01)


def fail(message):
    raise KeyError(message)


def test_each_job_runs_once_in_another_process(tmp_path):
    pool = fenwix.small_job_pool(logger=None, shutdown=True, terminate=True, kill=True)
    paths = [str(tmp_path / name) for name in "abc"]
    for justcount in (True, False):
        for path in paths:
            pool.submit_tryget(logger=None, function=record_pid, out=[], justcount=justcount,
                               args=(), kwargs={"path": path})
    assert pool.finish() is None
    for path in paths:
        with open(path) as f:
            pids = f.read().split()
        assert len(pids) == 1 and int(pids[0]) != os.getpid()


def test_jobs_run_in_parallel(tmp_path):
    pool = fenwix.small_job_pool(processes=2)
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    pool.submit_tryget(function=wait_for, args=(first, second), kwargs={})
    pool.submit_tryget(function=wait_for, args=(second, first), kwargs={})
    pool.finish()  # each job waits for the other: only parallel workers get here


def test_a_failed_job_cancels_the_jobs_not_started(tmp_path):
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=fail, args=("first",), kwargs={})
    pool.submit_tryget(function=record_pid, args=(), kwargs={"path": str(tmp_path / "ran")})
    pool.submit_tryget(function=fail, args=("second",), kwargs={})
    with pytest.raises(KeyError, match="first"):
        pool.finish()
    assert not os.path.exists(tmp_path / "ran")


def test_batch_job_runs_in_a_worker(tmp_path):
    trees = sy.XgbModelParser().get_xgb_model_from_memory([TREE, TREE], -1).XgbTrees
    batch, result = str(tmp_path / "batch"), str(tmp_path / "result")
    fenwix.save_obj(trees, batch)
    keywords = dict(trees_file=batch, tree_indices=[0, 1], dests_path=result, pathMemo=None,
                    currentInteraction=[], currentGain=0, currentCover=0, pathProbability=1.0,
                    depth=0.0, deepening=0, maxDeepening=-1, maxInteractionDepth=-1,
                    treeFeatureInteractions=None)
    pool = fenwix.small_job_pool(logger=None, shutdown=True, terminate=True, kill=True)
    pool.submit_tryget(logger=None, function=sy.collect_feature_interactions, out=[],
                       justcount=True, args=(), kwargs=keywords)
    pool.finish()
    (in_worker,) = fenwix.load_obj(result)
    os.remove(result)
    sy.collect_feature_interactions(**keywords)
    (here,) = fenwix.load_obj(result)
    assert [record_fields(fi) for fi in in_worker.interactions.values()] == [
        record_fields(fi) for fi in here.interactions.values()]
