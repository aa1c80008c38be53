"""How the process around the job pool ends, and what it leaves: a fork taken from
another thread mid-save, signals to the whole process group, the descriptor limit,
SIGPIPE at its default action, repeated interrupts during a save's clean-up, a parent
killed around its workers' lives, and a job that reuses its worker's descriptor
numbers. Each case runs in a session of its own with a temporary folder of its own,
and ends in a count of what is left: processes, temporary files, journal folders and
(where the process lives on) descriptors, 0 of each."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

from .test_pool_processes import ROOT, alive, kill_group, long_job, wait_for  # noqa: F401

COMMON = textwrap.dedent("""
    import gc, os, signal, sys, tempfile, time
    import quorlith.fenwix as fenwix
    work, tmp = sys.argv[1], sys.argv[2]
    tempfile.tempdir = tmp

    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    def note_pid(folder, name):
        with open(os.path.join(folder, name), "w") as f:
            f.write(str(os.getpid()))
""")


def in_session(session):
    """The live processes of the session `session`."""
    found = []
    for process in psutil.process_iter():
        try:
            if os.getsid(process.pid) == session and process.status() != psutil.STATUS_ZOMBIE:
                found.append(process.pid)
        except (OSError, psutil.Error):
            pass
    return found


def left(session, work, tmp):
    """(processes of the session, .fenwix- files under `work`, fenwix-pool- folders in
    `tmp`)."""
    return (in_session(session),
            sorted(n for _, _, names in os.walk(work) for n in names if n.startswith(".fenwix-")),
            sorted(n for n in os.listdir(tmp) if n.startswith("fenwix-pool-")))


@pytest.fixture
def case(tmp_path):
    """Runs a script (COMMON + its text) in a session of its own: case(script, *args,
    ended=None) answers (exit status, output, error) once the session has nothing left,
    or fails naming what is. `ended(child)` ends the script from outside."""
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    children = []

    def run(script, *args, ended=None, timeout=60):
        env = dict(os.environ, TMPDIR=str(tmp))
        child = subprocess.Popen([sys.executable, "-c", COMMON + textwrap.dedent(script),
                                  str(work), str(tmp), *map(str, args)], cwd=ROOT, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
        children.append(child)
        if ended is not None:
            ended(child, work)
        out, err = child.communicate(timeout=timeout)
        wait_for(lambda: left(child.pid, work, tmp) == ([], [], []), 5)
        assert left(child.pid, work, tmp) == ([], [], []), err
        return child.returncode, out, err

    yield run
    for child in children:
        kill_group(child)


# ---------------------------------------------------------------------------
# A user's fork, without exec, from another thread in the middle of save_obj

FORK_MID_SAVE = """
    import threading
    inside, release = threading.Event(), threading.Event()
    real = os.fdopen

    def stalling(*args, **kwargs):  # the saving thread stops with its file made
        if threading.current_thread().name == "saver":
            inside.set()
            release.wait()
        return real(*args, **kwargs)

    os.fdopen = stalling
    saver = threading.Thread(target=fenwix.save_obj, args=([1], os.path.join(work, "a")),
                             name="saver")
    saver.start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        watchdog = threading.Thread(target=lambda: (time.sleep(5), os._exit(3)), daemon=True)
        watchdog.start()
        fenwix.save_obj([2], os.path.join(work, "b"))
        os._exit(0 if fenwix.load_obj(os.path.join(work, "b")) == [2] else 4)
    release.set()
    saver.join()
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_mid_save_saves(case):
    status, out, err = case(FORK_MID_SAVE)
    assert (status, out.strip()) == (0, "0"), err


# ---------------------------------------------------------------------------
# SIGTERM or SIGHUP to the whole process group

GROUP_SIGNALLED = """
    from tests.fenwix.test_pool_processes import long_job
    markers = os.path.join(work, "markers")
    os.mkdir(markers)
    os.mkdir(os.path.join(work, "work"))
    pool = fenwix.small_job_pool(processes=3)
    for k in range(3):  # one idle, one in a long native call, one inside save_obj
        pool.submit_tryget(function=long_job, args=(markers, k), kwargs={})
    time.sleep(60)
"""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_the_group_leaves_nothing(case, number):
    def ended(child, work):
        markers = work / "markers"
        assert wait_for(lambda: markers.is_dir() and len(os.listdir(markers)) == 3, 30)
        os.killpg(child.pid, number)

    status, _, _ = case(GROUP_SIGNALLED, ended=ended)
    assert status == -number


# ---------------------------------------------------------------------------
# The descriptor limit

AT_THE_LIMIT = """
    import resource
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    free = int(sys.argv[3])
    sy.print_debug = lambda text: None
    m = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 20, -1)
    gc.collect()
    before = descriptors()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (int(max(before)) + 1 + free, hard))
    try:
        m.get_feature_interactions(work, -1, -1)
    except Exception as exc:
        print(type(exc).__name__, exc)
    else:
        print("no error")
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    gc.collect()
    assert descriptors() == before, (before, descriptors())
    assert os.listdir(work) == [], os.listdir(work)
"""


@pytest.mark.parametrize("free", [1, 2, 3, 4, 6])
def test_the_descriptor_limit_leaves_nothing(case, free):
    status, out, err = case(AT_THE_LIMIT, free)
    assert status == 0, err
    assert "fenwix-pool" not in out, out


# ---------------------------------------------------------------------------
# SIGPIPE at its default action, a worker dead while idle

DEAD_IDLE_WORKER = """
    from concurrent.futures.process import BrokenProcessPool
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as command-line tools set it
    where = sys.argv[3]
    before = descriptors()
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=note_pid, args=(work, "first"), kwargs={})
    pool._run(block=True)  # its answer taken: the worker is idle
    os.unlink(os.path.join(work, "first"))
    pid = pool._workers[0].pid
    os.kill(pid, signal.SIGKILL)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)  # dead, not yet reaped
    try:
        if where == "a job handed to it":
            pool.submit_tryget(function=note_pid, args=(work, "second"), kwargs={})
        pool.finish()
    except BrokenProcessPool:
        print("BrokenProcessPool")
    else:
        print("finished")
    del pool
    gc.collect()
    assert descriptors() == before, (before, descriptors())
"""


@pytest.mark.parametrize("where, expected", [("a job handed to it", "BrokenProcessPool"),
                                             ("told to end", "finished")])
def test_a_dead_idle_worker_is_an_error_not_sigpipe(case, where, expected):
    status, out, err = case(DEAD_IDLE_WORKER, where)
    assert (status, out.strip()) == (0, expected), err


@pytest.fixture
def signal_mask():
    """This thread's signal mask, put back after the test; SIGPIPE not blocked in it."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    assert signal.SIGPIPE not in mask
    yield
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def raising_after(real, blocks_sigpipe):
    """`real`, followed by Ctrl-C as it returns (on pthread_sigmask: the call that
    blocks SIGPIPE only)."""
    def interrupted(*args):
        result = real(*args)
        if not blocks_sigpipe or (args[0] == signal.SIG_BLOCK and signal.SIGPIPE in args[1]):
            raise KeyboardInterrupt
        return result
    return interrupted


@pytest.mark.parametrize("name, blocks_sigpipe", [
    ("pthread_sigmask", True),  # SIGPIPE just blocked, nothing sent yet
    ("sigtimedwait", False),  # a pending SIGPIPE just taken back
])
def test_an_interrupt_in_a_send_leaves_sigpipe_unblocked(signal_mask, monkeypatch, name,
                                                         blocks_sigpipe):
    import multiprocessing.connection

    import quorlith.fenwix as fenwix

    monkeypatch.setattr(signal, name, raising_after(getattr(signal, name), blocks_sigpipe))
    ours, theirs = multiprocessing.connection.Pipe()
    with ours, theirs, pytest.raises(KeyboardInterrupt):
        fenwix._worker._send(ours, "an answer")
    monkeypatch.undo()
    assert signal.SIGPIPE not in signal.pthread_sigmask(signal.SIG_BLOCK, [])


# ---------------------------------------------------------------------------
# Interrupts during save_obj's clean-up

INTERRUPTED_SAVES = """
    burst = int(sys.argv[3])
    extra = [signal.SIGUSR1, signal.SIGUSR2][:burst - 1]

    raised = []

    def interrupt(signum, frame):
        raised.append(signum)
        raise KeyboardInterrupt(signum)

    for number in (signal.SIGINT, *extra):  # further Ctrl-Cs, pending at once with the first
        signal.signal(number, interrupt)

    class Interrupting:
        def __reduce__(self):
            wanted = {signal.SIGINT, *extra}
            signal.pthread_sigmask(signal.SIG_BLOCK, wanted)
            for number in wanted:
                signal.raise_signal(number)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, wanted)  # all of them land here
            return (dict, ())

    def drained():
        # The runtime takes the rest of a burst at its next look at pending
        # signals, which signal.signal makes.
        while True:
            try:
                signal.signal(signal.SIGINT, interrupt)
                return
            except KeyboardInterrupt:
                pass

    saves = 0
    while saves < 50:
        try:
            while saves < 50:
                saves += 1
                try:
                    fenwix.save_obj([Interrupting()], os.path.join(work, "out"))
                except KeyboardInterrupt:
                    pass
                else:
                    raise AssertionError("never interrupted")
                drained()
        except KeyboardInterrupt:
            pass
    assert len(raised) == 50 * burst, len(raised)
    print(sorted(os.listdir(work)))
"""


@pytest.mark.parametrize("burst", [1, 2, 3])
def test_interrupts_during_the_clean_up_leave_no_file(case, burst):
    status, out, err = case(INTERRUPTED_SAVES, burst)
    assert (status, out.strip()) == (0, "[]"), err


# ---------------------------------------------------------------------------
# A parent killed before its first worker, or after its workers have ended

KILLED_AROUND_WORKERS = """
    from tests.fenwix.test_pool_processes import long_job
    when = sys.argv[3]

    def die(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)

    if when == "before the first fork":
        os.fork = die
    else:  # once every worker has ended, before the pool removes what is left
        fenwix._pool._remove_left_files = die
    pool = fenwix.small_job_pool(processes=2)
    for k in range(2):
        pool.submit_tryget(function=note_pid, args=(work, str(k)), kwargs={})
    pool.finish()
"""


@pytest.mark.parametrize("when", ["before the first fork", "after the workers ended"])
def test_a_parent_killed_around_its_workers_leaves_no_folder(case, when):
    status, _, err = case(KILLED_AROUND_WORKERS, when)
    assert status == -signal.SIGKILL, err


# ---------------------------------------------------------------------------
# A job that closes its worker's descriptors and opens files under their numbers


def reusing_job(folder, seconds):
    """Closes every pipe of its worker (the lifeline among them) and opens files that
    take their numbers, then saves an object and stays a while."""
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue
        if target.startswith("pipe:"):
            os.close(int(name))
            taken = os.open(os.path.join(folder, "taken-" + name), os.O_RDWR | os.O_CREAT)
            assert taken == int(name)
    import quorlith.fenwix as fenwix

    fenwix.save_obj([1], os.path.join(folder, "saved"))
    time.sleep(seconds)
    with open(os.path.join(folder, "done"), "w") as f:
        f.write(str(os.getpid()))


REUSED_NUMBERS = """
    from tests.fenwix.test_pool_endings import reusing_job
    kill_parent = sys.argv[3] == "the parent killed"
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=reusing_job, args=(work, 30 if kill_parent else 1.5),
                       kwargs={})
    if kill_parent:
        while not os.path.exists(os.path.join(work, "saved")):
            time.sleep(0.01)
        print(pool._workers[0].pid, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    pool.finish()
    print("finished")
"""


def test_a_job_reusing_the_lifeline_number_keeps_its_worker(case):
    status, out, err = case(REUSED_NUMBERS, "the pool waits")
    assert (status, out.strip()) == (0, "finished"), err


def test_a_worker_whose_lifeline_was_replaced_ends_with_its_parent(case):
    status, out, err = case(REUSED_NUMBERS, "the parent killed")
    assert status == -signal.SIGKILL, err
