"""How the process around the job pool ends, and what it leaves: a fork taken from
another thread mid-save, signals to the whole process group (one of them pending in a
worker since its fork, a real collection signalled as it starts), a process a job forks
saving while its worker ends, the descriptor limit, SIGPIPE at its default action,
repeated interrupts during a save's clean-up, a parent killed around its workers' lives,
and a job that reuses its worker's descriptor numbers. Each case runs in a session of its
own with a temporary folder of its own, and ends in a count of what is left: processes,
temporary files, journal folders and (where the process lives on) descriptors, 0 of
each."""

import ast
import ctypes
import fcntl
import os
import random
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from .support import in_session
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
    from quorlith.fenwix import _store
    inside, release = threading.Event(), threading.Event()
    real = _store._pack

    def stalling(*args, **kwargs):  # the saving thread stops with its file made
        if threading.current_thread().name == "saver":
            inside.set()
            release.wait()
        return real(*args, **kwargs)

    _store._pack = stalling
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
    if sys.argv[3] == "named":  # as where the file system makes no file without a name
        from quorlith import _fenwix_pool
        _fenwix_pool.create_unnamed = lambda directory: None
    markers = os.path.join(work, "markers")
    os.mkdir(markers)
    os.mkdir(os.path.join(work, "work"))
    pool = fenwix.small_job_pool(processes=3)
    for k in range(3):  # one idle, one in a long native call, one inside save_obj
        pool.submit_tryget(function=long_job, args=(markers, k), kwargs={})
    time.sleep(60)
"""


@pytest.mark.parametrize("files", ["without a name", "named"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_the_group_leaves_nothing(case, number, files):
    def ended(child, work):
        markers = work / "markers"
        assert wait_for(lambda: markers.is_dir() and len(os.listdir(markers)) == 3, 30)
        os.killpg(child.pid, number)

    status, _, _ = case(GROUP_SIGNALLED, files, ended=ended)
    assert status == -number


# A process ended in the middle of a save, at a random moment: a save writes a file
# without a name, linked in only once whole, so that the process leaves the old file
# or the new one and no temporary file. The saves alternate between a new file and one
# replacing a file that is there (a temporary name renamed over it), in both forms.

def save_in_a_loop(work):
    """Saves without end, noting "saving" on standard output once it starts."""
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy

    tree = sy.XgbTree(None)
    tree.values = [k * 0.5 for k in range(200_000)]
    values = [[tree], {"floats": [k * 0.25 for k in range(200_000)]}]  # packed, pickled
    kept, new = os.path.join(work, "kept"), os.path.join(work, "new")
    fenwix.save_obj(values[1], kept)
    print("saving", flush=True)
    for k in range(10 ** 6):
        fenwix.save_obj(values[k % 2], kept)
        fenwix.save_obj(values[k % 2], new)
        fenwix.remove(new)


SAVING_IN_A_LOOP = """
    from tests.fenwix.test_pool_endings import save_in_a_loop
    if sys.argv[3] == "a pool worker":  # which the watcher ends, under the journal's lock
        pool = fenwix.small_job_pool(processes=1)
        pool.submit_tryget(function=save_in_a_loop, args=(work,), kwargs={})
        time.sleep(60)
    save_in_a_loop(work)
"""


@pytest.mark.parametrize("saver", ["a process", "a pool worker"])
def test_a_save_loop_ended_at_random_moments_leaves_no_temporary_file(case, saver):
    rng = random.Random(41)
    delays = [rng.uniform(0.002, 0.06) for _ in range(20)]

    def ended(child, work):
        assert child.stdout.readline() == "saving\n"
        time.sleep(delays.pop())
        os.killpg(child.pid, signal.SIGTERM)

    while delays:
        status, _, err = case(SAVING_IN_A_LOOP, saver, ended=ended)  # fails on a file left
        assert status == -signal.SIGTERM, err


def signalled_collections(tmp_path, script, delays, number, at_once):
    """Runs `script` (COMMON + it) once for each of `delays`, `at_once` runs at a time,
    each in a session of its own: once the script has written its first line, the
    delay later `number` goes to its whole group. What the runs left, for those that
    left anything (as left() counts it)."""

    def run(k):
        work, tmp = tmp_path / str(k) / "work", tmp_path / str(k) / "tmp"
        work.mkdir(parents=True)
        tmp.mkdir()
        child = subprocess.Popen([sys.executable, "-c", COMMON + textwrap.dedent(script),
                                  str(work), str(tmp)], cwd=ROOT,
                                 env=dict(os.environ, TMPDIR=str(tmp)), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            assert child.stdout.readline(), child.communicate(timeout=60)
            time.sleep(delays[k])
            os.killpg(child.pid, number)
            child.communicate(timeout=60)
            wait_for(lambda: left(child.pid, work, tmp) == ([], [], []), 5)
            return left(child.pid, work, tmp)
        finally:
            kill_group(child)

    with ThreadPoolExecutor(at_once) as runs:
        results = list(runs.map(run, range(len(delays))))
    return [r for r in results if r != ([], [], [])]


COLLECTION_SAVING = """
    import functools
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=4)
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 4000, -1)
    real = sy.save_obj

    def save_obj(obj, path):  # the first batch: the test may signal from now on
        sy.save_obj = real
        os.write(1, b"saving\\n")
        real(obj, path)

    sy.save_obj = save_obj
    model.get_feature_interactions(work, -1, -1)
"""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_the_group_while_batches_are_saved_leaves_nothing(tmp_path, number):
    """Real collections given the signal to their whole group while the parent saves
    its batches (32 of 125 trees, about 10 ms in all), a few at once: each leaves no
    process, temporary file or journal folder."""
    rng = random.Random(number)
    delays = [rng.uniform(0, 0.012) for _ in range(20)]
    assert signalled_collections(tmp_path, COLLECTION_SAVING, delays, number, 4) == []


# ---------------------------------------------------------------------------
# A signal pending in a worker since its fork, before its handlers are in place

PTRACE_CONT, PTRACE_SEIZE, PTRACE_O_TRACECLONE, PTRACE_EVENT_CLONE = 7, 0x4206, 8, 3
ALL_THREADS = 0x40000000  # __WALL: a traced thread's stops and end, as a child's


def trace_at_the_watcher(worker, ready):
    """In a process of the worker's own: traces the worker from before it starts its
    watcher thread and holds the worker's thread inside that thread's creation, so that
    the new thread runs alone, passing on every signal it takes, until the worker has
    ended. Answers [the signals taken in order, as (by the new thread, number)] and the
    worker's exit status, or "untraced" where tracing is not permitted."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    if libc.ptrace(PTRACE_SEIZE, worker, None, PTRACE_O_TRACECLONE) != 0:
        os.write(ready, b"n")
        return "untraced"
    os.write(ready, b"y")
    taken, ended, held = [], None, None
    release_at = time.monotonic() + 10  # a worker that does not end is let go on
    while True:
        try:
            pid, status = os.waitpid(-1, ALL_THREADS | os.WNOHANG)
        except ChildProcessError:  # every traced thread has ended
            return repr((taken, ended))
        if pid == 0:
            if held and time.monotonic() > release_at:
                libc.ptrace(PTRACE_CONT, held, None, None)
                held = 0
            time.sleep(0.001)
        elif not os.WIFSTOPPED(status):
            if pid == worker:
                ended = os.waitstatus_to_exitcode(status)
        elif status >> 16 == PTRACE_EVENT_CLONE and held is None:
            held = pid  # the worker's thread, inside the watcher's creation
        elif status >> 16:  # the new thread's first stop
            libc.ptrace(PTRACE_CONT, pid, None, None)
        else:
            number = os.WSTOPSIG(status)
            taken.append((pid != worker, number))
            libc.ptrace(PTRACE_CONT, pid, None, number)


def pending_then_held(number, to_group, report):
    """Sends `number` to the whole group (or to this worker alone) while the worker
    still blocks it, as it has since the fork, then has the worker traced by
    trace_at_the_watcher."""
    if to_group:
        os.killpg(0, number)
    else:
        os.kill(os.getpid(), number)
    worker = os.getpid()
    ready, written = os.pipe()
    if os.fork() == 0:
        try:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):  # the test reads the script's output to its end
                os.dup2(null, fd)
            os.closerange(3, written)
            os.closerange(written + 1, 1 << 16)  # the worker's pipe and lifeline
            result = trace_at_the_watcher(worker, written)
            with open(report + ".part", "w") as f:
                f.write(result)
            os.rename(report + ".part", report)
        finally:
            os._exit(0)
    os.close(written)
    os.read(ready, 1)
    os.close(ready)


PENDING_AT_START = """
    from concurrent.futures.process import BrokenProcessPool
    from quorlith import _fenwix_pool
    from tests.fenwix.test_pool_endings import pending_then_held
    number, to_group = signal.Signals[sys.argv[3]], sys.argv[4] == "the group"
    real = _fenwix_pool.watch_parent

    def watch_parent(*args):  # in the worker, before its journal and handlers
        pending_then_held(number, to_group, os.path.join(work, "traced"))
        real(*args)

    _fenwix_pool.watch_parent = watch_parent
    received = []  # the owner, a server say, takes the signal itself and goes on
    signal.signal(number, lambda signum, frame: received.append(signum))
    before = descriptors()
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=note_pid, args=(work, "ran"), kwargs={})
    worker = pool._workers[0]
    ended_by = time.monotonic() + 15  # ended, not yet reaped; or still running
    while (os.waitid(os.P_PID, worker.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None
           and time.monotonic() < ended_by):
        time.sleep(0.01)
    print(os.path.exists(pool._journal))  # the worker's clean-up, not yet the pool's
    try:
        pool.finish()
    except BrokenProcessPool:  # the job never ran (it may have, where not traced)
        pass
    print(worker.exitcode, len(received))
    del pool
    gc.collect()
    assert descriptors() == before, (before, descriptors())
"""


@pytest.mark.parametrize("to", ["the worker", "the group"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_pending_since_the_fork_ends_the_worker_in_order(case, tmp_path, number, to):
    """The worker's thread is held while its watcher starts, so that the watcher, whose
    wait lets the ending signals through, takes the pending one first: the worker ends
    as the signal ends it, its journal and the pool's folder removed."""
    status, out, err = case(PENDING_AT_START, number.name, to)
    assert (status, out.split()) == (
        0, ["False", str(-number), "1" if to == "the group" else "0"]), err
    traced = (tmp_path / "work" / "traced").read_text()
    if traced == "untraced":
        pytest.skip("tracing is not permitted here: the worker's thread was not held")
    taken, ended = ast.literal_eval(traced)
    assert taken[0] == (True, number), taken  # by the watcher, the worker's thread held
    assert ended == -number


COLLECTION_SIGNALLED = """
    import functools
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=8)
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 80, -1)
    from quorlith import _fenwix_pool
    real = _fenwix_pool.fork_worker

    def fork(*args):
        pid = real(*args)
        if pid:  # the first worker forked: the test may signal from now on
            _fenwix_pool.fork_worker = real
            os.write(1, b"forked\\n")
        return pid

    _fenwix_pool.fork_worker = fork
    model.get_feature_interactions(work, -1, -1)
"""


def test_collections_signalled_as_they_start_leave_nothing(tmp_path):
    """Real collections of eight workers, each given SIGTERM to its whole group a few
    ms after its first fork, so that some workers have it pending from their fork on;
    several at once, as a loaded machine runs them. Each leaves nothing."""
    rng = random.Random(27)
    delays = [rng.uniform(0, 0.01) for _ in range(96)]
    left_behind = signalled_collections(tmp_path, COLLECTION_SIGNALLED, delays, signal.SIGTERM, 8)
    assert left_behind == []


# ---------------------------------------------------------------------------
# A process a job forks, saving after the job has returned


class UntilParentEnds:
    """Pickling it notes that the saving process's temporary file is made, then waits
    until the process `parent` (the worker) has ended; it is stored as range(7)."""

    def __init__(self, marker, parent):
        self.marker, self.parent = marker, parent

    def __reduce__(self):
        open(self.marker, "w").close()
        while os.getppid() == self.parent:
            time.sleep(0.01)
        return (range, (7,))


def job_leaving_a_saving_child(folder, worker_saves):
    """Forks a process that saves [0, ..., 9999] and range(7) to `child` while its worker
    ends, and returns once that process's temporary file is made; with `worker_saves`,
    then stalls inside a save of its own (its temporary file made)."""
    import traceback

    import quorlith.fenwix as fenwix

    from .test_fenwix_faults import Stall

    worker, made = os.getpid(), os.path.join(folder, "child-inside")
    if os.fork() == 0:
        try:
            fenwix.save_obj([list(range(10000)), UntilParentEnds(made, worker)],
                            os.path.join(folder, "child"))
            outcome = "saved"
        except BaseException:
            outcome = traceback.format_exc()
        finally:
            with open(os.path.join(folder, "child-done"), "w") as f:
                f.write(outcome)
            os._exit(0)
    while not os.path.exists(made):
        time.sleep(0.01)
    if worker_saves:
        fenwix.save_obj([Stall(os.path.join(folder, "worker-inside"))],
                        os.path.join(folder, "worker"))


SAVING_CHILD = """
    from tests.fenwix.test_pool_endings import job_leaving_a_saving_child
    worker_saves = sys.argv[3] == "ended inside a save"
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=job_leaving_a_saving_child, args=(work, worker_saves),
                       kwargs={})
    if worker_saves:
        while not os.path.exists(os.path.join(work, "worker-inside")):
            time.sleep(0.01)
        pool.cancel()  # SIGTERM to the busy worker: its watcher removes its files
    else:
        pool.finish()  # the worker, told to end, removes its files as it returns
    done = os.path.join(work, "child-done")
    while not os.path.exists(done):
        time.sleep(0.01)
    with open(done) as f:
        print(f.read())
    print(fenwix.load_obj(os.path.join(work, "child")) == [list(range(10000)), range(7)])
    print(sorted(name for name in os.listdir(work) if name != "child-done"))
"""


@pytest.mark.parametrize("how", ["told to end", "ended inside a save"])
def test_a_file_a_forked_process_still_writes_outlives_the_worker(case, how):
    """The worker's end removes its own temporary files, not one of the process a job
    forked: that file is completed and renamed once the worker has gone."""
    status, out, err = case(SAVING_CHILD, how)
    inside = ["child-inside"] + (["worker-inside"] if how == "ended inside a save" else [])
    assert (status, out.splitlines()) == (
        0, ["saved", "True", str(sorted(["child"] + inside))]), err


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
    yield mask
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@pytest.fixture
def channels():
    """The two ends of a channel, as the pool makes them for a worker."""
    from quorlith import _fenwix_pool
    from quorlith.fenwix._channel import _Channel

    ours, theirs = _Channel(), _Channel()
    ours._fd, theirs._fd = _fenwix_pool.socket_pair()
    yield ours, theirs
    ours.close()
    theirs.close()


def fill_the_buffers(fd):
    """Writes to the socket `fd` until not even one byte more goes in: how many
    bytes (a write of 64 KB may be refused while a smaller one still goes)."""
    os.set_blocking(fd, False)
    written = 0
    try:
        for size in (65536, 4096, 256, 16, 1):
            try:
                while True:
                    written += os.write(fd, b"f" * size)
            except BlockingIOError:
                pass
        return written
    finally:
        os.set_blocking(fd, True)


def interrupt_once_queued(fd, more_than):
    """Sends SIGALRM to this thread once more than `more_than` bytes wait to be
    read from the socket `fd`, from a thread of its own: the send under way
    has put part of its message out, however slowly it got there."""
    main = threading.get_ident()

    def watch():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            queued = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
            if queued > more_than:
                signal.pthread_kill(main, signal.SIGALRM)
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return watcher


def read_exactly(fd, size):
    got = b""
    while len(got) < size:
        got += os.read(fd, size - len(got))
    return got


@pytest.mark.parametrize("when", ["nothing of it sent", "part of it sent"])
def test_an_interrupt_in_a_waiting_send_leaves_no_half_message(signal_mask, channels, when):
    """A send that waits for a reader that does not come is interrupted by Ctrl-C,
    whether the write waits with nothing of the message sent or has sent part of it;
    the signal mask is as it was. With nothing sent, the channel goes on whole; with
    part sent, it is shut for writing: the reader takes the message before whole and
    then finds this one cut short, never part of it for a whole message."""
    ours, theirs = channels

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    watcher = None
    try:
        ours.send(b"before")
        queued = struct.unpack("i", fcntl.ioctl(theirs.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        if when == "nothing of it sent":
            filled = fill_the_buffers(ours.fileno())
            signal.setitimer(signal.ITIMER_REAL, 0.2)  # the send waits with nothing out
        else:
            filled = 0
            watcher = interrupt_once_queued(theirs.fileno(), queued)
        message = b"y" * (1 if filled else 64 << 20)
        with pytest.raises(KeyboardInterrupt):
            ours.send(message)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if watcher is not None:
            watcher.join()
        signal.signal(signal.SIGALRM, previous)
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == signal_mask
    assert theirs.receive() == b"before"
    if filled:
        read_exactly(theirs.fileno(), filled)
        ours.send(b"after")
        assert theirs.receive() == b"after"
    else:
        with pytest.raises(EOFError):
            theirs.receive()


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
        from quorlith import _fenwix_pool
        _fenwix_pool.fork_worker = die
    else:  # once every worker has ended, before the pool's record removes what is left
        from quorlith import _fenwix_pool
        _fenwix_pool.finish = die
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
