"""What the job pool leaves when memory or descriptors run out: no worker outlives its
parent, even one that loops for ever before it watches the parent; what a stop could
not finish for memory (children, the lifeline, the journal, a collection's files) is
finished natively as it ends, and a collection's files once memory is back; and a worker
that ends for lack of a descriptor or of memory, or that cannot start a thread for the
process limit, is reported as what it ran out of, never as a bare BrokenProcessPool."""

import errno
import functools
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures.process import BrokenProcessPool

import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy
from quorlith import _fenwix_pool
from quorlith.fenwix import _interrupts

from .support import TREE
from .test_pool_endings import COMMON, case  # noqa: F401
from .test_pool_processes import ROOT

# ---------------------------------------------------------------------------
# A worker that loops for ever before it watches its parent, as the runtime does
# when the worker's memory runs out there

LOOPING_WORKER = """
    from quorlith.fenwix import _worker

    def loop(kept):  # where the runtime looped, unable to make what a handler needs
        while True:
            pass

    _worker._keep_only_descriptors = loop
    pool = fenwix.small_job_pool(processes=2)
    for k in range(2):
        pool.submit_tryget(function=note_pid, args=(work, str(k)), kwargs={})
    os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_worker_looping_before_its_watch_ends_with_its_parent(case):
    # The case fails when a process of its session is still alive 5 s after it ends.
    status, _, err = case(LOOPING_WORKER)
    assert status == -9, err


# ---------------------------------------------------------------------------
# A stop whose own steps fail for memory, with workers killed holding their journals

FAILED_STOP = """
    from quorlith.fenwix import _pool
    from tests.fenwix.support import children
    how = sys.argv[3]

    def killed(folder, name):  # the worker dies with its journal left
        note_pid(folder, name)
        while not os.path.exists(os.path.join(folder, "go")):  # once the stop will fail
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGKILL)

    def failing_reap(*args):
        raise MemoryError

    before = descriptors()
    pool = fenwix.small_job_pool(processes=2)
    for k in range(2):
        pool.submit_tryget(function=killed, args=(work, str(k)), kwargs={})
    _pool._Worker.reap = failing_reap  # every reap of the stop, until the end
    open(os.path.join(work, "go"), "w").close()
    try:
        pool.finish()
    except MemoryError:
        if how == "exit":
            os._exit(0)  # the pool still held (by the traceback), nothing collected
    if how == "dropped":
        del pool
    print(children(), descriptors() == before, os.listdir(tmp))
"""


@pytest.mark.parametrize("how", ["held", "dropped", "exit"])
def test_what_a_failed_stop_left_is_finished_by_the_stop(case, how):
    """Children (zombies), the lifeline's and channels' descriptors and the journals of
    workers killed with their files noted: undone as the stop ends, whether the pool is
    then held, dropped, or its process ends at once (the case fails on a journal folder
    left in tmp)."""
    status, out, err = case(FAILED_STOP, how)
    assert status == 0, err
    assert out.strip() == ("" if how == "exit" else "[] True []"), err


# Every allocation failing from the k-th on, for WINDOW allocations, in a collection on
# two workers (in the parent and, through the fork, in its workers), its MemoryError
# caught, memory back, and the process ended at once: the workers that the stop could
# not tell to end leave nothing (the case fails on a pool folder in tmp). The failures
# end after the window, so that the runtime, which may loop for ever unwinding while
# every allocation fails, gets to the end; tests/alloc_sweep.py (`--injector every`)
# runs the same collection with no end to the failures.
WINDOW = 2000
MEMORY_GONE_THEN_EXIT = """
    import _testcapi
    import functools
    import quorlith.sylvane as sy
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=2)
    model = sy.XgbModelParser().get_xgb_model_from_file("tests/data/binary_named.txt", -1)
    k, window = int(sys.argv[3]), int(sys.argv[4])
    _testcapi.set_nomemory(k, k + window)
    try:
        model.get_feature_interactions(work, -1, -1)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    os._exit(0)
"""


@pytest.mark.parametrize("k", range(2700, 3500, 80))
def test_a_parent_ending_after_a_collection_failed_for_memory_leaves_no_folder(case, k):
    status, _, err = case(MEMORY_GONE_THEN_EXIT, k, WINDOW)
    assert status == 0, err


# A worker that ends on its own error, a Python step of its ending before the native
# removal of its journal failing for memory (a call the runtime may fail to make), while
# its parent is stuck and then killed: the parent never stops the pool, so the worker
# alone can remove its journal and the folder.
WORKER_ENDING_FAILS = """
    import errno
    from quorlith.fenwix import _worker
    ended_by = {"MemoryError": MemoryError(), "EMFILE": OSError(errno.EMFILE, "EMFILE"),
                "another error": ValueError("the job's own")}[sys.argv[3]]

    def ending(*args):
        raise ended_by

    def failing(*args):
        raise MemoryError

    _worker._answer = ending  # the worker's own error, outside the job
    setattr(_worker, sys.argv[4], failing)
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=print, args=("never",), kwargs={})
    (worker,) = pool._workers
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:  # until the worker has ended (a zombie)
        with open("/proc/%d/stat" % worker.pid) as f:
            if f.read().rpartition(")")[2].split()[0] == "Z":
                break
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGKILL)  # as a parent stuck in the runtime is ended
"""


@pytest.mark.parametrize("step", ["_flush_standard_streams", "_print_error"])
@pytest.mark.parametrize("ended_by", ["MemoryError", "EMFILE", "another error"])
def test_a_worker_whose_ending_fails_for_memory_removes_its_journal(case, ended_by, step):
    # The case fails on the journal folder left in tmp.
    status, _, err = case(WORKER_ENDING_FAILS, ended_by, step)
    assert status == -9, err


class RemoveFailing:
    """The module `os` as the tree-model driver looks it up, its remove failing for
    memory."""

    def __getattr__(self, name):
        return getattr(os, name)

    def remove(self, path):
        raise MemoryError


class FailingPool:
    def __init__(self, **kwargs):
        pass

    def submit_tryget(self, **kwargs):
        pass

    def finish(self):
        raise ValueError("the pool failed")

    def cancel(self):
        pass


def test_a_failed_collection_removes_its_files_when_removing_fails_for_memory(
        tmp_path, monkeypatch):
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    monkeypatch.setattr(sy, "small_job_pool", FailingPool)
    monkeypatch.setattr(sy, "os", RemoveFailing())
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 12, -1)
    with pytest.raises(ValueError, match="the pool failed"):
        model.get_feature_interactions(str(tmp_path), -1, -1)
    assert os.listdir(tmp_path) == []
    assert len(model.XgbTrees) == 12


# ---------------------------------------------------------------------------
# A worker that ends for lack of a descriptor or of memory


@pytest.mark.parametrize("error, expected", [
    (OSError(errno.EMFILE, os.strerror(errno.EMFILE)), OSError(errno.EMFILE, "")),
    (OSError(errno.ENFILE, os.strerror(errno.ENFILE)), OSError(errno.ENFILE, "")),
    (MemoryError(), MemoryError()),
    (OSError(errno.EAGAIN, os.strerror(errno.EAGAIN)), OSError(errno.EAGAIN, "")),
    (OSError(errno.EACCES, os.strerror(errno.EACCES)), BrokenProcessPool()),
], ids=["EMFILE", "ENFILE", "MemoryError", "EAGAIN", "another error"])
@pytest.mark.parametrize("where", ["its watch", "its handlers"])
def test_a_worker_ended_before_its_job_says_what_it_ran_out_of(monkeypatch, error, expected,
                                                               where):
    """In the worker, before its first job: as it starts its watch, or as it gets the
    caller's signal handlers back from the fork's hold."""
    def failing(*args):
        raise error

    if where == "its watch":
        monkeypatch.setattr(_fenwix_pool, "watch_parent", failing)
    else:
        monkeypatch.setattr(_interrupts._InterruptsHeld, "in_child", failing)
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=print, args=("never",), kwargs={})
    with pytest.raises(type(expected)) as raised:
        pool.finish()
    assert type(raised.value) is type(expected)
    if isinstance(expected, OSError):
        assert (raised.value.errno, raised.value.strerror) == (
            expected.errno, os.strerror(expected.errno))
        assert isinstance(raised.value.__cause__, BrokenProcessPool)


DESCRIPTOR_LIMITS = """
    import resource
    import quorlith.sylvane as sy
    from concurrent.futures.process import BrokenProcessPool
    from tests.fenwix.support import TREE
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=2)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in range(5, 13):
        for _ in range(4):
            model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 20, -1)
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
            try:
                model.get_feature_interactions(work, -1, -1)
                outcome = "collected"
            except OSError as exc:
                outcome = errno.errorcode.get(exc.errno, str(exc))
            except BrokenProcessPool as exc:
                outcome = "BrokenProcessPool: %s" % exc
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            print(limit, outcome, os.listdir(work))
"""


def test_collections_at_a_descriptor_limit_end_in_emfile(tmp_path):
    """Collections on two workers, four at each descriptor limit from 5 to 12: each
    ends collected or in OSError (EMFILE), and leaves its folder empty."""
    work = tmp_path / "work"
    work.mkdir()
    script = "import errno, functools, os, sys\nimport quorlith.fenwix as fenwix\n" \
        "work = sys.argv[1]\n" + textwrap.dedent(DESCRIPTOR_LIMITS)
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script, str(work)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = [line.split(" ", 1)[1] for line in done.stdout.splitlines()]
    assert len(outcomes) == 32, done.stdout
    assert {outcome for outcome in outcomes} <= {"collected []", "EMFILE []"}, done.stdout


PROCESS_LIMITS = """
    import errno, functools, os, resource, sys, tempfile
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from concurrent.futures.process import BrokenProcessPool
    from tests.fenwix.support import TREE, children
    uid, work, tmp = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    tempfile.tempdir = tmp
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=4)

    for limit in range(3, 9):
        pid = os.fork()  # each limit in a process of its own, the uid's only one
        if pid == 0:
            status = 1
            try:
                resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                try:
                    os.setgroups([])
                    os.setgid(uid)
                    os.setuid(uid)
                except OSError:
                    status = 77
                    raise
                for _ in range(3):
                    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 20, -1)
                    try:
                        model.get_feature_interactions(work, -1, -1)
                        outcome = "collected"
                    except BlockingIOError as exc:
                        outcome = "EAGAIN" if exc.errno == errno.EAGAIN else repr(exc)
                        if isinstance(exc.__cause__, BrokenProcessPool):
                            outcome += " from a worker"
                    except BaseException as exc:
                        outcome = repr(exc)
                    print(limit, outcome, children(), os.listdir(work), os.listdir(tmp),
                          flush=True)
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        if status:
            sys.exit(os.waitstatus_to_exitcode(status))
"""


def unused_uid():
    """A user id that no process on the machine has (the process limit counts every
    process and thread of the user)."""
    import psutil
    used = set()
    for process in psutil.process_iter(["uids"]):
        used.update(process.info["uids"] or ())
    uid = 40000 + os.getpid() % 20000
    while uid in used:
        uid += 1
    return uid


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="the process limit binds a user id of its own only when this "
                    "process may take one (root); it does not bind root")
def test_collections_at_a_process_limit_end_in_eagain():
    """Collections on four workers, three at each process limit from 3 to 8, run as a
    user of their own: each ends collected or in BlockingIOError (EAGAIN), whether the
    parent or a worker could not start a process or thread, and leaves no child, file
    or pool folder."""
    from .support import in_session
    from .test_pool_processes import wait_for
    uid = unused_uid()
    base = tempfile.mkdtemp()  # the user must reach it: not under root's own folders
    try:
        work, tmp = os.path.join(base, "work"), os.path.join(base, "tmp")
        for folder in (base, work, tmp):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, uid, uid)
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(PROCESS_LIMITS),
                                  str(uid), work, tmp], cwd=ROOT, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
        out, err = child.communicate(timeout=300)
        if child.returncode == 77:
            pytest.skip("cannot take another user id here")
        assert child.returncode == 0, err
        assert wait_for(lambda: not in_session(child.pid), 5), in_session(child.pid)
        outcomes = [line.split(" ", 1)[1] for line in out.splitlines()]
        assert len(outcomes) == 18, out + err
        assert set(outcomes) <= {"collected [] [] []", "EAGAIN [] [] []",
                                 "EAGAIN from a worker [] [] []"}, out + err
        assert os.listdir(tmp) == [] and os.listdir(work) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)
