"""Exceptions that a caller's signal handler raises in the middle of a save or
a load (an alarm's Timeout, a SIGTERM handler's sys.exit): each arrives as the
handler raised it, never as the store's own finding, and leaves no descriptor,
no temporary file and no handler of the store's behind."""

import contextlib
import os
import pickle
import signal
import subprocess
import sys
import textwrap

import psutil
import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy
from quorlith import _fenwix_pool
from quorlith.messages import ConfusionMatrix

from .support import TREE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Timeout(Exception):
    pass


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def without_unnamed_files(monkeypatch):
    """Saves make their files under a temporary name, as where the file system or a
    system without /proc makes no file without a name."""
    monkeypatch.setattr(fenwix._store._fenwix_pool, "create_unnamed", lambda directory: None)


# The exception each handler raises: a fresh one each time, kept to check that the
# very one arrives.
HANDLERS = {
    "an alarm's Timeout": (signal.SIGALRM, lambda: Timeout("deadline")),
    "SIGTERM's sys.exit": (signal.SIGTERM, lambda: SystemExit("terminated")),
    "a RecursionError": (signal.SIGUSR1, lambda: RecursionError("from a handler")),
    "an UnpicklingError": (signal.SIGUSR2, lambda: pickle.UnpicklingError("from a handler")),
}


@contextlib.contextmanager
def raising_handler(number, make):
    """For the block, a handler of `number` raising make() (a fresh one each time),
    then the one before put back: the list of what it raised, kept to check that
    the very one arrives."""
    raised = []

    def raising(signum, frame):
        raised.append(make())
        raise raised[-1]

    previous = signal.signal(number, raising)
    try:
        yield raised
    finally:
        assert signal.getsignal(number) is raising  # the calls put it back
        signal.signal(number, previous)


@pytest.fixture(params=list(HANDLERS))
def handler(request):
    """(the signal, the exceptions its handler raised): the handler set for the test,
    the one before put back afterwards."""
    number, make = HANDLERS[request.param]
    with raising_handler(number, make) as raised:
        yield number, raised


def signalled_after(monkeypatch, owner, name, number, calls=(1,)):
    """owner.name, followed by the signal `number` to this process on its calls
    numbered in `calls` (from 1): its handler runs at the check right after."""
    real = getattr(owner, name)
    count = []

    def replacement(*args, **kwargs):
        result = real(*args, **kwargs)
        count.append(None)
        if len(count) in calls:
            signal.raise_signal(number)
        return result

    monkeypatch.setattr(owner, name, replacement)
    return count


@pytest.mark.parametrize("named, moment, there", [
    (False, "create_unnamed", False),  # the new file without a name just made
    (False, "link_into_place", False),  # ... linked in where nothing was
    (False, "link_into_place", True),  # ... linked in over the old file
    (True, "create_noted", False),  # the new file just made under a temporary name
    (True, "replace", True),  # ... renamed over the old file
], ids=["unnamed-create", "unnamed-link", "unnamed-link-over", "named-create",
        "named-replace"])
def test_a_handler_raising_right_after_a_step_leaves_nothing(tmp_path, monkeypatch, handler,
                                                             named, moment, there):
    number, raised = handler
    if named:
        without_unnamed_files(monkeypatch)
    owner = os if moment == "replace" else _fenwix_pool
    path = str(tmp_path / "obj")
    if there:
        fenwix.save_obj(["old"], path)
    before = descriptors()
    calls = signalled_after(monkeypatch, owner, moment, number)
    with pytest.raises(BaseException) as caught:
        fenwix.save_obj(["new"], path)
    assert calls and raised and caught.value is raised[0]
    assert descriptors() == before
    assert os.listdir(tmp_path) == (["obj"] if there or moment == "link_into_place" else [])
    if os.listdir(tmp_path):  # the old file or the new one, whole
        assert fenwix.load_obj(path) in (["old"], ["new"])


def hooked(monkeypatch, cls, action):
    """The package class `cls` given a __setstate__ for the test, which runs
    `action` as the loader gives an object its state."""

    def setstate(obj, state):
        action()
        obj.__dict__.update(state)

    monkeypatch.setattr(cls, "__setstate__", setstate, raising=False)


def record():
    return ConfusionMatrix(["no", "yes"], [[5, 1], [2, 4]], [6, 6], [7, 5], [0, 0])


def trees():
    """A list the store writes in its packed form."""
    return sy.XgbModelParser().get_xgb_model_from_memory([TREE], -1).XgbTrees


@pytest.mark.parametrize("step", ["save", "load"])
@pytest.mark.parametrize("where", ["finding a class", "a class's own code",
                                   "a packed object's class's own code"])
def test_a_handler_raising_inside_the_loader_goes_on_unchanged(tmp_path, monkeypatch, handler,
                                                               step, where):
    number, raised = handler
    path = str(tmp_path / "obj")
    value = trees() if where.startswith("a packed") else [record()]
    if step == "load":
        fenwix.save_obj(value, path)
    if where == "finding a class":  # a save's pickler asks first, then its reading back
        signalled_after(monkeypatch, fenwix._store, "_allowed_class", number,
                        (2,) if step == "save" else (1,))
    else:
        hooked(monkeypatch, type(value[0]), lambda: signal.raise_signal(number))
    before = descriptors()
    with pytest.raises(BaseException) as caught:
        if step == "save":
            fenwix.save_obj(value, path)
        else:
            fenwix.load_obj(path)
    assert raised and caught.value is raised[0]
    assert descriptors() == before
    assert os.listdir(tmp_path) == ([] if step == "save" else ["obj"])


@pytest.mark.parametrize("step", ["save", "load"])
@pytest.mark.parametrize("make", [record, trees], ids=["pickled", "packed"])
def test_a_class_s_own_error_is_still_the_file_s(tmp_path, monkeypatch, step, make):
    path = str(tmp_path / "obj")
    value = make() if make is trees else [make()]
    if step == "load":
        fenwix.save_obj(value, path)

    def fail():
        raise ValueError("a state it no longer takes")

    hooked(monkeypatch, type(value[0]), fail)
    expected = pickle.PicklingError if step == "save" else pickle.UnpicklingError
    with pytest.raises(expected, match="ValueError: a state it no longer takes") as caught:
        if step == "save":
            fenwix.save_obj(value, path)
        else:
            fenwix.load_obj(path)
    cause = caught.value.__cause__
    if step == "save":  # the loader's refusal, then its cause
        cause = cause.__cause__
    assert type(cause) is ValueError


# ---------------------------------------------------------------------------
# The hold itself


@pytest.fixture
def two_handlers():
    """SIGUSR1 raising Timeout and SIGALRM only noting that it ran: (what ran, in
    order, the Timeouts raised)."""
    ran, raised = [], []

    def raising(signum, frame):
        ran.append(signum)
        raised.append(Timeout(signum))
        raise raised[-1]

    def noting(signum, frame):
        ran.append(signum)

    previous = {number: signal.signal(number, handler) for number, handler in
                ((signal.SIGUSR1, raising), (signal.SIGALRM, noting))}
    try:
        yield ran, raised, previous
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def test_signals_held_arrive_once_the_block_ends(two_handlers):
    ran, raised, _ = two_handlers
    handlers = [signal.getsignal(number) for number in (signal.SIGUSR1, signal.SIGALRM)]
    inside = None
    with pytest.raises(Timeout) as caught:
        with fenwix._interrupts._InterruptsHeld():
            signal.raise_signal(signal.SIGALRM)
            signal.raise_signal(signal.SIGUSR1)
            inside = list(ran)
    assert inside == []  # nothing ran inside the block
    assert sorted(ran) == sorted([signal.SIGUSR1, signal.SIGALRM])  # each once, none lost
    assert caught.value is raised[0]
    assert [signal.getsignal(number) for number in (signal.SIGUSR1, signal.SIGALRM)] == handlers


def test_a_handler_set_inside_the_block_stays(two_handlers):
    def anew(signum, frame):
        pass

    with fenwix._interrupts._InterruptsHeld():
        signal.signal(signal.SIGALRM, anew)
    assert signal.getsignal(signal.SIGALRM) is anew


# ---------------------------------------------------------------------------
# Alarms at random moments, in a process of their own


INTERRUPTED = textwrap.dedent("""
    import gc, os, random, signal, sys, time
    import quorlith.fenwix as fenwix

    folder, files, action, step, rounds = sys.argv[1:6]
    if files == "named":  # as where the file system or /proc gives no file without a name
        fenwix._store._fenwix_pool.create_unnamed = lambda directory: None

    class Timeout(Exception):
        pass

    def raising(signum, frame):
        raised.append(Timeout("deadline") if action == "raise" else SystemExit("deadline"))
        raise raised[-1]

    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    path = os.path.join(folder, "obj")
    rng = random.Random(7)
    if step == "save":
        values = [{"k": k, "pad": "x" * rng.randrange(1, 3000)} for k in range(int(rounds))]
        took = time.monotonic()
        fenwix.save_obj(values[-1], path + ".timed")
        took = time.monotonic() - took
        os.remove(path + ".timed")
        before = descriptors()
        # Up to 300 us, or twice a save where saves are slower (a sanitizer
        # build): some saves must end before the alarm, some be cut short.
        window = (1e-6, max(300e-6, 2 * took))
    else:
        whole = {"k%d" % k: [k, str(k) * 3, (k, 1.5)] for k in range(30_000)}
        fenwix.save_obj(whole, path)
        values = [whole] * int(rounds)
        took = time.monotonic()
        fenwix.load_obj(path)
        window = (1e-4, 2 * (time.monotonic() - took))  # half of them land mid-load
        # Collections run a callback of the runtime's where an exception is lost.
        gc.disable()
        before = descriptors()
    signal.signal(signal.SIGALRM, raising)
    ended = {"done": 0, "interrupted": 0}
    kept = None  # what the file holds
    for value in values:
        raised = []
        try:
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(*window))
            try:
                back = fenwix.save_obj(value, path) if step == "save" else fenwix.load_obj(path)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except BaseException as exc:
            assert raised and exc is raised[0], repr(exc)
            ended["interrupted"] += 1
        else:
            ended["done"] += 1
            if step == "load":
                assert back == value
            kept = value
        if step == "save" and os.path.exists(path):
            now = fenwix.load_obj(path)
            assert now in (kept, value), now  # whole: the old file or the new one
            kept = now
        assert descriptors() == before, (before, descriptors())
        assert os.listdir(folder) in ([], ["obj"]), os.listdir(folder)
    assert signal.getsignal(signal.SIGALRM) is raising
    print(ended["done"], ended["interrupted"])
""")


@pytest.mark.parametrize("step, files, rounds", [
    ("save", "unnamed", 3000),
    ("save", "named", 3000),
    ("load", "unnamed", 40),
])
@pytest.mark.parametrize("action", ["raise", "exit"])
def test_random_alarms_leave_nothing_and_arrive_as_raised(tmp_path, action, step, files, rounds):
    child = subprocess.run(
        [sys.executable, "-c", INTERRUPTED, str(tmp_path), files, action, step, str(rounds)],
        cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    done, interrupted = map(int, child.stdout.split())
    assert done and interrupted, (done, interrupted)  # the alarms landed in both ways


# ---------------------------------------------------------------------------
# A pool's worker, forked while the parent holds its handlers


def callers_handler(signum, frame):
    pass


def write_handler(path):
    """A job: writes the name of its worker's SIGUSR1 handler."""
    with open(path, "w") as f:
        f.write(getattr(signal.getsignal(signal.SIGUSR1), "__qualname__", "none"))


def test_a_worker_runs_with_the_caller_s_own_handlers(tmp_path):
    previous = signal.signal(signal.SIGUSR1, callers_handler)
    try:
        pool = fenwix.small_job_pool(processes=1)
        pool.submit_tryget(function=write_handler, args=(str(tmp_path / "handler"),))
        pool.finish()
        assert signal.getsignal(signal.SIGUSR1) is callers_handler
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert (tmp_path / "handler").read_text() == "callers_handler"


@pytest.mark.parametrize("asked", ["the system", "psutil"])
def test_a_handlers_oserror_while_the_pool_counts_processors_goes_on(monkeypatch, asked):
    """An alarm handler raising the built-in TimeoutError (an OSError) while a new
    pool asks how many processors it may run on: the pool's fallbacks for a system
    that cannot tell do not take it for that."""
    if asked == "psutil":
        monkeypatch.delattr(os, "sched_getaffinity")
        signalled_after(monkeypatch, psutil.Process, "cpu_affinity", signal.SIGALRM)
    else:
        signalled_after(monkeypatch, os, "sched_getaffinity", signal.SIGALRM)
    with raising_handler(signal.SIGALRM, lambda: TimeoutError("deadline")) as raised:
        with pytest.raises(TimeoutError) as info:
            fenwix.small_job_pool()
    assert len(raised) == 1 and info.value is raised[0]

