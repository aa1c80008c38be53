"""The job pool's processes around their parent: none outlives a killed parent, none
holds the parent's descriptors, none is lost to an interrupt wherever it lands, and the
loader's allow-list keeps a small file small. Each case runs its pool in a process of
its own, so that a worker left behind fails the case instead of staying on the machine."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy
from tests.interruptible import interruptible

from .test_fenwix_faults import Stall
from .support import TREE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def alive(pids):
    """The processes of `pids` that still run (a zombie has ended)."""
    running = []
    for pid in pids:
        try:
            if psutil.Process(pid).status() != psutil.STATUS_ZOMBIE:
                running.append(pid)
        except psutil.NoSuchProcess:
            pass
    return running


def kill_group(child):
    """Ends `child`, started in a session of its own, and whatever it left there."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


# ---------------------------------------------------------------------------
# A parent killed with live workers


def long_job(markers, k):
    """Job 0 runs for a moment and notes its process id as it ends, to leave its worker
    idle; job 1 notes it and then keeps the interpreter in one native call for minutes;
    job 2 notes it inside save_obj (its temporary file made) and stays there."""
    marker = os.path.join(markers, "%d" % os.getpid())
    if k == 0:
        time.sleep(0.3)  # all three jobs handed out meanwhile
    if k == 2:
        fenwix.save_obj([Stall(marker)], os.path.join(markers, "..", "work", "result"))
    open(marker, "w").close()
    if k == 1:
        sum(range(10 ** 12))  # never lets another thread of its process run
    if k:
        time.sleep(60)


def descriptors_job(report):
    """Writes what each descriptor of its worker refers to."""
    with open(report, "w") as f:
        for name in os.listdir("/proc/self/fd"):
            try:
                f.write("%s %s\n" % (name, os.readlink("/proc/self/fd/" + name)))
            except OSError:
                pass


KILLED_PARENT = textwrap.dedent("""
    import os, socket, sys, tempfile, time
    import quorlith.fenwix as fenwix
    from tests.fenwix.test_pool_processes import descriptors_job, long_job

    markers, journals, report = sys.argv[1:4]
    tempfile.tempdir = journals
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen()
    log = open(os.path.join(markers, "..", "server.log"), "w")
    first = fenwix.small_job_pool(processes=1)  # a pool whose worker has ended
    first.submit_tryget(function=descriptors_job, args=(report,), kwargs={})
    first.finish()
    pool = fenwix.small_job_pool(processes=3)
    for k in range(3):
        pool.submit_tryget(function=long_job, args=(markers, k), kwargs={})
    print(server.getsockname()[1], flush=True)
    time.sleep(60)
""")


@pytest.fixture
def killed_parent(tmp_path):
    """A parent with a listening socket, an open log and three workers (two busy, one
    idle), killed with SIGKILL: (its workers, the port, the first worker's descriptors,
    the folder for journals)."""
    markers, journals = tmp_path / "markers", tmp_path / "journals"
    markers.mkdir()
    journals.mkdir()
    (tmp_path / "work").mkdir()
    report = tmp_path / "descriptors"
    parent = subprocess.Popen([sys.executable, "-c", KILLED_PARENT, str(markers),
                               str(journals), str(report)], cwd=ROOT, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        port = int(parent.stdout.readline())
        assert wait_for(lambda: len(os.listdir(markers)) == 3, 30), os.listdir(markers)
        workers = [int(name) for name in os.listdir(markers)]
        assert len(alive(workers)) == 3
        parent.kill()
        parent.wait(10)
        yield workers, port, report.read_text(), journals
    finally:
        kill_group(parent)


def test_workers_end_with_a_killed_parent(killed_parent):
    workers, _, _, journals = killed_parent
    assert wait_for(lambda: not alive(workers), 3), alive(workers)
    # The worker inside save_obj removes its temporary file, the last worker to go
    # the journal folder.
    work = journals.parent / "work"
    assert wait_for(lambda: os.listdir(journals) == os.listdir(work) == [], 3), (
        os.listdir(journals), os.listdir(work))


def test_a_killed_parent_leaves_its_port_free(killed_parent):
    _, port, _, _ = killed_parent

    def bindable():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    assert wait_for(bindable, 3)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="lists descriptors in /proc")
def test_a_worker_holds_none_of_its_parent_descriptors(killed_parent):
    _, _, descriptors, journals = killed_parent
    held = [line.split(" ", 1)[1] for line in descriptors.splitlines()
            if int(line.split(" ", 1)[0]) > 2 and line.split(" ", 1)[1] != "/dev/null"
            and not line.endswith("descriptors")]  # the job's own report
    # Its pipe to the pool, the lifeline and its journal; none of the parent's (the
    # listening socket, the log, the pipe its reader waits on).
    kinds = sorted("journal" if target.startswith(str(journals)) else target.split(":")[0]
                   for target in held)
    assert kinds == ["journal", "pipe", "socket"], held


FINISHING_PARENT = textwrap.dedent("""
    import sys, tempfile
    import quorlith.fenwix as fenwix
    from tests.fenwix.test_pool_processes import long_job

    markers, journals = sys.argv[1:3]
    tempfile.tempdir = journals
    pool = fenwix.small_job_pool(processes=2)
    for k in range(2):
        pool.submit_tryget(function=long_job, args=(markers, k), kwargs={})
    pool.finish()  # the first worker is told to end once its answer is in
""")


def test_a_parent_killed_after_a_worker_ended_leaves_no_journal(tmp_path):
    """A worker told to end while `finish` waits for another leaves nothing of its
    own, so that the last worker to go after a killed parent removes the journal
    folder."""
    markers, journals = tmp_path / "markers", tmp_path / "journals"
    markers.mkdir()
    journals.mkdir()
    parent = subprocess.Popen([sys.executable, "-c", FINISHING_PARENT, str(markers),
                               str(journals)], cwd=ROOT, start_new_session=True)
    try:
        assert wait_for(lambda: len(os.listdir(markers)) == 2, 30), os.listdir(markers)
        workers = [int(name) for name in os.listdir(markers)]
        assert wait_for(lambda: len(alive(workers)) == 1, 10), alive(workers)
        parent.kill()
        parent.wait(10)
        assert wait_for(lambda: not alive(workers), 3), alive(workers)
        assert wait_for(lambda: os.listdir(journals) == [], 3), os.listdir(journals)
    finally:
        kill_group(parent)


def job_leaving_a_child():
    """Forks a process that keeps the worker's descriptors (its pipe among them) for
    half a minute, then ends the worker."""
    if os.fork() == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):  # the test reads the pool's output to its end
            os.dup2(null, fd)
        time.sleep(30)
        os._exit(0)
    os.kill(os.getpid(), signal.SIGKILL)


LEFT_CHILD = textwrap.dedent("""
    import sys, time
    from concurrent.futures.process import BrokenProcessPool
    import quorlith.fenwix as fenwix
    from tests.fenwix.test_pool_processes import job_leaving_a_child

    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=job_leaving_a_child, args=(), kwargs={})
    started = time.monotonic()
    try:
        pool.finish()
    except BrokenProcessPool:
        print(time.monotonic() - started)
""")


def test_a_worker_ended_while_its_child_holds_its_pipe_is_noticed(tmp_path):
    out = run_script(LEFT_CHILD, tmp_path, timeout=60)
    assert float(out) < 5  # not the half minute until the pipe's end shows


# ---------------------------------------------------------------------------
# Interrupts wherever they land

MODEL = textwrap.dedent("""
    import os, sys
    import quorlith.sylvane as sy
    from tests.sylvane import reference
    from tests.sylvane.conftest import all_records, reference_collection
    from tests.fenwix.support import TREE

    def model(module=sy, trees=40):
        return module.XgbModelParser().get_xgb_model_from_memory([TREE] * trees, -1)

    def expected(tmp_dir, trees=40):
        return all_records(reference_collection(model(reference, trees), tmp_dir, -1, -1))

    # What an interrupted collection must leave: no child process, no journal
    # folder, no file in the work folder, no more descriptors than before.
    import psutil

    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    def end_state(folder, journals, before):
        children = psutil.Process().children(recursive=True)
        assert children == [], children
        assert os.listdir(journals) == [], os.listdir(journals)
        assert os.listdir(folder) == [], os.listdir(folder)
        assert len(descriptors()) == len(before), (before, descriptors())
""")

INTERRUPTED_AT = MODEL + textwrap.dedent("""
    import functools, multiprocessing.connection, signal, tempfile
    import quorlith.fenwix as fenwix
    from quorlith import _fenwix_pool

    folder, journals, *moments = sys.argv[1:]
    tempfile.tempdir = journals
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=3)
    wanted = expected(journals)
    owners = {"os": os, "connection": multiprocessing.connection,
              "pool": _fenwix_pool, "_pool": fenwix._pool}
    parent = os.getpid()
    patched = []
    interrupt = [signal.SIGINT, "KeyboardInterrupt"]  # the signal sent, what it raises

    class Timeout(Exception):
        pass

    def raising(signum, frame):
        raise Timeout

    def interrupting(owner, name, when):
        # owner.name, followed by the interrupt to this process on its calls
        # numbered in `when` (from 1); never in a forked worker.
        real = getattr(owner, name)
        calls = []
        def replacement(*args, **kwargs):
            result = real(*args, **kwargs)
            if os.getpid() == parent:
                calls.append(None)
                if len(calls) in when:
                    signal.raise_signal(interrupt[0])
            return result
        setattr(owner, name, replacement)
        patched.append((owner, name, real, calls, when))

    before = descriptors()
    for moment in moments:  # "owner.name:k,l", "named" or "timeout"
        if moment == "timeout":  # a handler of the caller's that raises its own exception
            signal.signal(signal.SIGALRM, raising)
            interrupt[:] = signal.SIGALRM, "Timeout"
            continue
        if moment == "named":  # as where the file system makes no file without a name
            _fenwix_pool.create_unnamed = lambda directory: None
            continue
        place, when = moment.split(":")
        owner, name = place.split(".")
        interrupting(owners[owner], name, {int(k) for k in when.split(",")})
    try:
        model().get_feature_interactions(folder, -1, -1)
    except BaseException as exc:
        raised = exc
    else:
        raise AssertionError("never interrupted")
    finally:
        for owner, name, real, calls, when in patched:
            setattr(owner, name, real)
    for owner, name, real, calls, when in patched:
        assert len(calls) >= max(when), (name, len(calls))  # every interrupt was sent
    # None was dropped: the last raised, each earlier one as the context of the next.
    chain = []
    while raised is not None:
        chain.append(type(raised).__name__)
        raised = raised.__context__
    assert chain == [interrupt[1]] * sum(len(p[4]) for p in patched), chain
    end_state(folder, journals, before)
    assert all_records(model().get_feature_interactions(folder, -1, -1)) == wanted
    end_state(folder, journals, before)
""")


def run_script(script, tmp_path, *args, timeout=120):
    folder, journals = tmp_path / "work", tmp_path / "journals"
    folder.mkdir()
    journals.mkdir()
    child = interruptible([sys.executable, "-c", script, str(folder), str(journals), *args],
                          cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        kill_group(child)
    assert child.returncode == 0, err
    return out


MOMENTS = [
    ["pool.fork_worker:1"],  # right after the first worker's fork, in the parent
    ["pool.fork_worker:3"],  # after the last worker's fork
    ["pool.fork_worker:1", "pool.reap:1"],  # ... and again in the pool's own cancel
    ["pool.send_message:2"],  # a job just handed to a worker
    ["connection.wait:4"],  # submit_tryget taking answers
    ["connection.wait:9"],  # finish waiting for the jobs
    ["connection.wait:9,10"],  # ... and again in the stop that follows
    ["pool.reap:1"],  # the stop in the middle of reaping
    ["pool.reap:1", "pool.finish:1"],  # ... and again as the driver's cancel ends them
    ["pool.finish:1"],  # the stop's record just finished
    ["pool.finish:1,2"],  # ... and again in the driver's cancel
    ["pool.create_unnamed:1"],  # save_obj's file just made
    ["pool.link_into_place:1"],  # the driver's first batch file just linked in
    ["named", "pool.create_noted:1"],  # save_obj's temporary file just made
    ["named", "os.replace:1"],  # ... and just renamed into place
]
@pytest.mark.parametrize("interrupt", ["SIGINT", "a handler's Timeout"])
@pytest.mark.parametrize("moments", MOMENTS, ids="+".join)
def test_an_interrupt_anywhere_leaves_nothing(tmp_path, interrupt, moments):
    arguments = moments if interrupt == "SIGINT" else ["timeout", *moments]
    run_script(INTERRUPTED_AT, tmp_path, *arguments)


RANDOM_INTERRUPTS = MODEL + textwrap.dedent("""
    import functools, random, signal, tempfile, time
    import quorlith.fenwix as fenwix

    folder, journals, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    tempfile.tempdir = journals
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=8)
    wanted = expected(journals, 80)
    budget = 0  # interrupts still to raise in this collection

    def handler(signum, frame):
        global budget
        if budget > 0:
            budget -= 1
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    before = descriptors()
    print("ready", flush=True)
    interrupted = completed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        m = model(trees=80)
        try:
            budget = random.choice((1, 1, 2))
            m.get_feature_interactions(folder, -1, -1)
            budget = 0
            completed += 1
        except KeyboardInterrupt:
            budget = 0
            interrupted += 1
        end_state(folder, journals, before)
    assert all_records(model(trees=80).get_feature_interactions(folder, -1, -1)) == wanted
    end_state(folder, journals, before)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the test may still be sending
    print(interrupted, completed)
""")


def test_random_interrupts_against_eight_process_collections(tmp_path):
    folder, journals = tmp_path / "work", tmp_path / "journals"
    folder.mkdir()
    journals.mkdir()
    child = subprocess.Popen([sys.executable, "-c", RANDOM_INTERRUPTS, str(folder),
                              str(journals), "4"], cwd=ROOT, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    rng = __import__("random").Random(16)
    try:
        assert child.stdout.readline() == "ready\n"
        while child.poll() is None:
            time.sleep(rng.uniform(0.002, 0.03))
            try:  # as Ctrl-C does: to the whole process group, the workers included
                os.killpg(child.pid, signal.SIGINT)
            except ProcessLookupError:
                break
        out, err = child.communicate(timeout=60)
    finally:
        kill_group(child)
    assert child.returncode == 0, err
    interrupted, completed = map(int, out.split())
    assert interrupted > 20, (interrupted, completed)


# ---------------------------------------------------------------------------
# Small crafted result files


def crafted(*calls):
    """A pickle of nested calls of globals: crafted(("builtins", "list"), ("builtins",
    "range"), 30) holds list(range(30))."""
    import pickle

    *callables, argument = calls
    data = b"\x80\x02" + b"".join(b"c%s\n%s\n" % (module.encode(), name.encode())
                                  for module, name in callables)
    return data + pickle.dumps(argument, protocol=2)[2:-1] + b"\x85R" * len(callables) + b"."


CRAFTED = {
    "bytearray": crafted(("builtins", "bytearray"), 2_000_000_000),
    "bytes": crafted(("builtins", "bytes"), 2_000_000_000),
    "list of a range": crafted(("builtins", "list"), ("builtins", "range"), 30_000_000),
    "tuple of a range": crafted(("builtins", "tuple"), ("builtins", "range"), 30_000_000),
    "set of a range": crafted(("builtins", "set"), ("builtins", "range"), 30_000_000),
    "frozenset of a range": crafted(("builtins", "frozenset"), ("builtins", "range"),
                                    30_000_000),
    "a pool": crafted(("quorlith.fenwix._pool", "_JobPool"), 1),
}

LOADING = textwrap.dedent("""
    import os, pickle, resource, sys
    import quorlith.fenwix as fenwix

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux

    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer maps terabytes
        # A file that still made gigabytes fails here, not on the machine.
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**30, resource.RLIM_INFINITY))
    base = peak()
    for path in sys.argv[1:]:
        try:
            fenwix.load_obj(path)
        except pickle.UnpicklingError:
            pass
        else:
            raise AssertionError("loaded " + path)
    print(peak() - base)
""")


def test_small_crafted_files_stay_small(tmp_path):
    paths = []
    for name, data in CRAFTED.items():
        assert len(data) < 60, name
        paths.append(tmp_path / name.replace(" ", "-"))
        paths[-1].write_bytes(data)
    result = subprocess.run([sys.executable, "-c", LOADING, *map(str, paths)], cwd=ROOT,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 300 * 2**20


# ---------------------------------------------------------------------------
# Errors that name what the caller gave


def test_a_missing_folder_is_named_as_given(monkeypatch):
    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    m = sy.XgbModelParser().get_xgb_model_from_memory([TREE], -1)
    with pytest.raises(FileNotFoundError) as caught:
        m.get_feature_interactions("/nonexistent/dir", -1, -1)
    assert os.path.dirname(caught.value.filename) == "/nonexistent/dir"
    assert ".fenwix" not in str(caught.value)
    with pytest.raises(FileNotFoundError) as caught:
        fenwix.save_obj([1], "/nonexistent/dir/batch")
    assert caught.value.filename == "/nonexistent/dir/batch"
