"""The object store and the job pool when the machine misbehaves: workers killed in the
middle of a collection, result files damaged on disk, crafted class references, an
interrupt during `finish`, a narrowed processor set."""

import functools
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures.process import BrokenProcessPool

import psutil
import pytest

import quorlith.fenwix as fenwix
from quorlith import _sylvane_store
import quorlith.sylvane as sy

from tests.interruptible import interruptible

from .support import TREE, limited_environment, load_merged

MAGIC = _sylvane_store.MAGIC
BATCH_JOB = sy.collect_feature_interactions
BATCHES = 3  # a model of 15 trees in batches of 5 (at least five trees a batch)


def model():
    return sy.XgbModelParser().get_xgb_model_from_memory([TREE] * (5 * BATCHES), -1)


@pytest.fixture
def collection(tmp_path, monkeypatch):
    """A folder holding two files of the caller's own (one named like the store's
    temporary files), and a collection of three batches over three workers there."""
    folder = tmp_path / "work"
    folder.mkdir()
    (folder / "keep.txt").write_text("mine")
    (folder / ".fenwix-caller").write_text("mine too")
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    monkeypatch.setattr(sy, "small_job_pool", functools.partial(fenwix.small_job_pool,
                                                                 processes=BATCHES))
    return folder


def assert_nothing_left(folder, m, trees):
    """The folder exactly as it was, the trees given back, no result kept, no worker."""
    assert sorted(os.listdir(folder)) == [".fenwix-caller", "keep.txt"]
    assert (folder / ".fenwix-caller").read_text() == "mine too"
    assert m.XgbTrees is trees and m._xgb_feature_interactions is None
    assert psutil.Process().children() == []


# ---------------------------------------------------------------------------
# Jobs standing in for the batch job; run in the pool's workers.


class Stall:
    """Pickling it notes that the worker is inside save_obj (its temporary file made),
    then waits there."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        open(self.marker, "w").close()
        time.sleep(60)
        return (dict, ())


class Die:
    def __reduce__(self):
        os.kill(os.getpid(), signal.SIGKILL)


def wait_for_others(markers, batches):
    deadline = time.monotonic() + 30
    while len(os.listdir(markers)) < batches - 1 and time.monotonic() < deadline:
        time.sleep(0.01)


def killed_job(moment, markers, **job):
    """The first batch's worker is killed at `moment` once every other worker sits
    inside save_obj; the other workers stay there until they are stopped."""
    first = job["tree_indices"][0] == 0
    if not first:
        fenwix.save_obj([Stall(os.path.join(markers, str(os.getpid())))], job["dests_path"])
        return
    wait_for_others(markers, BATCHES)
    if moment == "before writing":
        os.kill(os.getpid(), signal.SIGKILL)
    if moment == "while writing":
        fenwix.save_obj([Die()], job["dests_path"])
    BATCH_JOB(**job)  # "after writing": the result is in place
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("moment", ["before writing", "while writing", "after writing"])
def test_a_killed_worker_leaves_the_folder_as_it_was(collection, tmp_path, monkeypatch, moment):
    markers = tmp_path / "markers"
    markers.mkdir()
    monkeypatch.setattr(sy, "collect_feature_interactions",
                        functools.partial(killed_job, moment, str(markers)))
    m = model()
    trees = m.XgbTrees
    with pytest.raises(BrokenProcessPool):
        m.get_feature_interactions(str(collection), -1, -1)
    assert len(os.listdir(markers)) == BATCHES - 1  # the others were inside save_obj
    assert_nothing_left(collection, m, trees)


# ---------------------------------------------------------------------------
# Result files damaged between the job and the merge


def first_after_magic(data, old, new):
    at = data.index(old, len(MAGIC))
    return data[:at] + new + data[at + len(old):]


DAMAGE = {
    "slot name": lambda d: d.replace(b"\x05\x04Gain", b"\x05\x04Gbin", 1),
    "slot out of order": lambda d: d.replace(b"\x05\x05Cover", b"\x05\x05Depth", 1),
    "repeated key": lambda d: d.replace(b"\x05\x01b", b"\x05\x01a", 1),  # every "b" an "a"
    "class index": lambda d: first_after_magic(d, b"\x0a\x02", b"\x0a\x63"),
    "truncated": lambda d: d[:-3],
    "trailing byte": lambda d: d + b"\x00",
    "mark": lambda d: b"X" + d[1:],  # read as a pickle, which it is not
    "foreign class": lambda d: pickle.dumps([os.getcwd], protocol=5),
    "package attribute": lambda d: b"cquorlith.fenwix\n__class__\n.",
}


class DamagingPool:
    """The real pool; once it has finished, every result file is damaged."""

    def __init__(self, folder, damage):
        self.pool = fenwix.small_job_pool(processes=BATCHES)
        self.folder, self.damage = folder, damage

    def submit_tryget(self, **kwargs):
        self.pool.submit_tryget(**kwargs)

    def finish(self):
        self.pool.finish()
        for name in os.listdir(self.folder):
            path = self.folder / name
            if name.startswith(".") or name == "keep.txt":
                continue
            stored = fenwix.load_obj(str(path))
            if type(stored[0]) is sy.FeatureInteractions:
                path.write_bytes(self.damage(path.read_bytes()))


@pytest.mark.parametrize("one_step", [True, False], ids=["one-step merge", "load and merge"])
@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_result_fails_the_collection_cleanly(collection, monkeypatch, damage,
                                                       one_step):
    monkeypatch.setattr(sy, "small_job_pool",
                        lambda **kwargs: DamagingPool(collection, DAMAGE[damage]))
    if not one_step:  # a load_obj that is not the store's own: loaded, then merged
        monkeypatch.setattr(sy, "load_obj", lambda path: fenwix.load_obj(path))
    m = model()
    trees = m.XgbTrees
    with pytest.raises(pickle.UnpicklingError):
        m.get_feature_interactions(str(collection), -1, -1)
    assert_nothing_left(collection, m, trees)


def test_both_reading_paths_refuse_damage_with_the_same_error(tmp_path):
    result = sy.FeatureInteractions()
    result.merge(sy.collect_feature_interaction(model().XgbTrees[0], 0, None, [], 0, 0, 1.0,
                                                0.0, 0, -1, -1, None))
    path = tmp_path / "result"
    fenwix.save_obj([result], str(path))
    whole = path.read_bytes()
    for name, damage in DAMAGE.items():
        path.write_bytes(damage(whole))
        with pytest.raises(pickle.UnpicklingError) as loading:
            fenwix.load_obj(str(path))
        into = sy.FeatureInteractions()
        into.merge(result)  # every record is merged into one the result holds already
        with pytest.raises(pickle.UnpicklingError) as merging:
            load_merged(str(path), into)
        assert str(merging.value) == str(loading.value), name


# ---------------------------------------------------------------------------
# Crafted class references


def named_class(module, name):
    """A pickle of the class `module`.`name`, as the pickler names one."""
    def text(s):
        return b"\x8c" + bytes([len(s)]) + s.encode() + b"\x94"

    return b"\x80\x05" + text(module) + text(name) + b"\x93\x94."


@pytest.mark.parametrize(
    "module, name, expected",
    [
        ("quorlith.sylvane", "XgbTree", sy.XgbTree),
        ("quorlith.sylvane", "FeatureInteractions", sy.FeatureInteractions),
        ("quorlith.messages", "ModelJob", "ModelJob"),
        ("builtins", "range", range),
        ("builtins", "dict", None),  # plain types have opcodes; their callables make any size
        ("builtins", "bytearray", bytearray),  # called only as protocol 4 writes a byte array
        ("quorlith.fenwix._pool", "_JobPool", None),  # private classes of the package
        ("quorlith.fenwix._pool", "_Worker", None),
        ("quorlith.fenwix._store", "_allowed_class", None),
        ("quorlith.fenwix", "__class__", None),  # the module's type
        ("quorlith.messages", "Any", None),  # imported into a package module
        ("quorlith.fenwix._pool", "BrokenProcessPool", None),  # imported from the runtime
        ("quorlith.sylvane", "psutil", None),  # a module, not a class
        ("quorlith", "fenwix", None),
        ("quorlith.nope", "Thing", None),  # no such module
        ("quorlith.sylvane", "XgbTree.__class__", None),
        ("builtins", "eval", None),
        ("os", "system", None),
    ],
)
def test_only_the_package_own_classes_are_rebuilt(tmp_path, module, name, expected):
    path = tmp_path / "crafted"
    path.write_bytes(named_class(module, name))
    if expected is None:
        with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
            fenwix.load_obj(str(path))
        return
    if isinstance(expected, str):
        import quorlith.messages as messages

        expected = getattr(messages, expected)
    assert fenwix.load_obj(str(path)) is expected



# ---------------------------------------------------------------------------
# Files that claim more than they hold, each read in a process of its own (the
# sanitizer build would abort on an allocation that large)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The address-space limit that makes a gigabyte's request fail (the sanitizer's
# shadow memory needs more address space than any such limit allows: there
# limited_environment() makes a single request beyond it fail).
LIMITED = textwrap.dedent("""
    import os, resource
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
""")


def run_alone(script, *args):
    done = subprocess.run([sys.executable, "-X", "dev", "-c", LIMITED + textwrap.dedent(script),
                           *map(str, args)], cwd=ROOT, capture_output=True, text=True,
                          timeout=120, env=limited_environment())
    assert done.returncode == 0, done.stderr
    return done.stdout


HUGE = (2 ** 60).to_bytes(8, "little")


@pytest.mark.parametrize("data", [
    b"\x80\x05\x8e" + HUGE,  # BINBYTES8
    b"\x80\x05\x95" + HUGE,  # FRAME
    b"\x80\x05\x8d" + HUGE,  # BINUNICODE8
    b"\x80\x05\x96" + HUGE,  # BYTEARRAY8
    b"\x80\x05\x8e" + HUGE + b"..",  # with bytes after it
    b"\x80\x05B\xff\xff\xff\x7f.",  # BINBYTES: 2 GiB
    b"\x80\x05Nr\xff\xff\xff\x7f.",  # LONG_BINPUT: a memo of 2**31 places
    b"\x80\x05Np99999999999\n.",  # PUT, its index as text
], ids=["BINBYTES8", "FRAME", "BINUNICODE8", "BYTEARRAY8", "BINBYTES8 and more", "BINBYTES",
        "LONG_BINPUT", "PUT"])
def test_a_few_bytes_claiming_gigabytes_are_refused_as_damaged(tmp_path, data):
    path = tmp_path / "result"
    path.write_bytes(data)
    out = run_alone("""
        import pickle, sys
        import quorlith.fenwix as fenwix
        try:
            fenwix.load_obj(sys.argv[1])
        except pickle.UnpicklingError as exc:
            print("refused:", exc)
    """, path)
    assert out.startswith("refused: damaged object file"), out


def test_a_result_file_sharing_one_record_is_refused_before_the_merge(tmp_path):
    # 64 parts that are one object, holding one record with a list for its gain:
    # merged part by part, the list would be added to itself 63 times.
    out = run_alone("""
        import pickle, sys
        import quorlith.sylvane as sy
        from tests.sylvane.conftest import SerialPool
        from tests.fenwix.test_fenwix_faults import model

        holder = sy.FeatureInteractions()
        fi = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
        fi.Gain, fi.Cover = [0], 0
        holder.interactions = {("f0",): fi}
        data = pickle.dumps([holder] * 64)
        assert len(data) < 600, len(data)

        def job(trees_file, tree_indices, dests_path, **kwargs):
            with open(dests_path, "wb") as f:
                f.write(data)

        sy.small_job_pool, sy.collect_feature_interactions = SerialPool, job
        sy.print_debug = lambda text: None
        m = model()
        try:
            m.get_feature_interactions(sys.argv[1], -1, -1)
        except pickle.UnpicklingError as exc:
            print("refused:", exc)
    """, tmp_path)
    assert out.startswith("refused: damaged object file"), out
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# An interrupt during finish, in a process of its own

INTERRUPTED = textwrap.dedent("""
    import functools, os, psutil, sys, time
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from tests.fenwix.test_fenwix_faults import BATCHES, model, stalled_job

    folder, markers = sys.argv[1:3]
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=2)
    sy.collect_feature_interactions = functools.partial(stalled_job, markers)
    m = model()
    trees = m.XgbTrees
    try:
        m.get_feature_interactions(folder, -1, -1)
    except KeyboardInterrupt:
        print(time.monotonic())
    assert os.listdir(folder) == [], os.listdir(folder)
    assert psutil.Process().children() == []
    assert m.XgbTrees is trees and m._xgb_feature_interactions is None
""")


def stalled_job(markers, **job):
    fenwix.save_obj([Stall(os.path.join(markers, str(os.getpid())))], job["dests_path"])


def collecting_child(script, tmp_path, *args):
    """A process of its own running `script` with an empty work folder and a folder for
    the jobs' markers: (process, markers)."""
    folder, markers = tmp_path / "work", tmp_path / "markers"
    folder.mkdir()
    markers.mkdir()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    child = interruptible([sys.executable, "-c", script, str(folder), str(markers), *args],
                          cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return child, markers


def interrupt_when_marked(child, markers, count):
    """Sends SIGINT to the child once `count` markers are there; answers when."""
    deadline = time.monotonic() + 60
    while len(os.listdir(markers)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    if len(os.listdir(markers)) != count:
        child.kill()
        raise AssertionError("the child never got there: %s" % os.listdir(markers))
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    return sent


def output_of(child):
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out


def test_an_interrupt_during_finish_stops_the_work_at_once(tmp_path):
    child, markers = collecting_child(INTERRUPTED, tmp_path)
    sent = interrupt_when_marked(child, markers, 2)  # both workers inside save_obj
    out = output_of(child)
    # Within about a second; the jobs would have held the pool for a minute or more.
    assert float(out) - sent < 5


# An interrupt or a failure while the jobs are still being submitted: the jobs not
# started are dropped and the workers stopped at once, not waited for.

SUBMITTING = textwrap.dedent("""
    import functools, os, psutil, sys, time
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from tests.fenwix.test_fenwix_faults import model, stalled_job, stop_at_second_round

    folder, markers, failure = sys.argv[1:4]
    sy.print_debug = functools.partial(stop_at_second_round, markers, failure, [])
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=2)
    sy.collect_feature_interactions = functools.partial(stalled_job, markers)
    m = model()
    m._verbosity = 2
    trees = m.XgbTrees
    try:
        m.get_feature_interactions(folder, -1, -1)
    except (KeyboardInterrupt, RuntimeError) as exc:
        print(type(exc).__name__, time.monotonic())
    assert os.listdir(folder) == [], os.listdir(folder)
    assert psutil.Process().children() == []
    assert m.XgbTrees is trees and m._xgb_feature_interactions is None
""")


def stop_at_second_round(markers, failure, submitted, text):
    """The debug printer, told of each submission: the second round of submissions
    (all three jobs queued, two of them running) fails at its first, or waits there
    for an interrupt once both workers sit inside save_obj."""
    if not text.startswith("collecting feature interactions for trees"):
        return
    submitted.append(text)
    if len(submitted) <= BATCHES:
        return
    deadline = time.monotonic() + 60
    while len(os.listdir(markers)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    if failure == "error":
        raise RuntimeError("the debug printer failed")
    open(os.path.join(markers, "submitting"), "w").close()
    time.sleep(60)


@pytest.mark.parametrize("failure, raised", [("interrupt", "KeyboardInterrupt"),
                                             ("error", "RuntimeError")])
def test_a_failure_while_submitting_stops_the_work_at_once(tmp_path, failure, raised):
    started = time.monotonic()
    child, markers = collecting_child(SUBMITTING, tmp_path, failure)
    if failure == "interrupt":
        # Both workers busy, the driver in the middle of submitting.
        started = interrupt_when_marked(child, markers, 3)
    name, ended = output_of(child).split()
    assert name == raised
    # Within about a second; the running jobs would have held the pool for a minute.
    assert float(ended) - started < 5


# ---------------------------------------------------------------------------
# The processors the process may run on


def sleepy_job(folder, k):
    with open(os.path.join(folder, str(os.getpid())), "a") as f:
        f.write("x")
    time.sleep(0.3)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs a processor set of two or more to narrow")
def test_the_pool_counts_only_the_processors_it_may_run_on(tmp_path):
    script = textwrap.dedent("""
        import os, sys
        import quorlith.fenwix as fenwix
        from tests.fenwix.test_fenwix_faults import sleepy_job
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        pool = fenwix.small_job_pool(logger=None, shutdown=True, terminate=True, kill=True)
        for k in range(4):
            pool.submit_tryget(function=sleepy_job, args=(sys.argv[1],), kwargs={"k": k})
        pool.finish()
    """)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], cwd=root, check=True,
                   timeout=60)
    assert len(os.listdir(tmp_path)) == 1  # one worker for the one processor
