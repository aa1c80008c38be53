"""Memory running out inside the modules' native code: a call that fails for
it raises MemoryError and leaves nothing else behind (the recursion budget,
the GIL, the files it was to remove), and never ends the process. Each case
that could crash runs in an interpreter of its own (`-X dev`), so that a crash
fails it there, under a real address-space limit or with the allocation-failure
injector (tests/alloc/) preloaded. tests/alloc_sweep.py fails every allocation of each
operation in turn; these are the cases that once went wrong."""

import os
import subprocess
import sys
import textwrap

import pytest

from tests import alloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

needs_a_limit = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's shadow memory takes more than any limit allows")


def run_alone(script, *args, env=None):
    """Runs `script` in an interpreter of its own: (its exit status, output,
    error output)."""
    done = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(script),
                           *map(str, args)], cwd=ROOT, capture_output=True, text=True,
                          timeout=120, env=env)
    return done.returncode, done.stdout, done.stderr


# ---------------------------------------------------------------------------
# A packed save that runs out of memory gives back the recursion levels it
# entered: thirty failing saves in a row leave the budget as it was.

FAILING_PACKED_SAVES = """
    import resource, sys
    import psutil
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from tests.alloc_sweep import recursion_budget

    path = sys.argv[1]
    tree = sy.XgbTree(None)
    tree.values = [k * 1.5 for k in range(5_000_000)]  # about 45 MB packed
    fenwix.save_obj([sy.XgbTree(None)], path)  # whatever saving imports or keeps, once
    before = recursion_budget()
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    room = psutil.Process().memory_info().vms + (40 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (room, unlimited[1]))
    outcomes = set()
    for _ in range(30):
        try:
            fenwix.save_obj([tree], path)
            outcomes.add("saved")
        except BaseException as exc:
            outcomes.add(type(exc).__name__)
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    print(" ".join(sorted(outcomes)), before, recursion_budget())
"""


@needs_a_limit
def test_failing_packed_saves_leave_the_recursion_budget_whole(tmp_path):
    status, out, err = run_alone(FAILING_PACKED_SAVES, tmp_path / "saved")
    assert status == 0, err
    outcomes, before, after = out.split()
    assert outcomes == "MemoryError"
    assert int(after) == int(before)
    assert os.listdir(tmp_path) == ["saved"]  # no temporary file left


# ---------------------------------------------------------------------------
# An operation object let go while the runtime's allocations fail, one at a
# time: with weak references that have callbacks, 3.11 and 3.12 clear them
# through a tuple they make first, and gave up when it could not be made,
# leaving the MemoryError pending after the release (the call that let go
# would return it beside its result) and every reference giving the freed
# object, which crashed the process at the next use.

OPERATION_LET_GO = """
    import weakref, _testcapi
    import quorlith.messages as m
    from tests.alloc_sweep import error_pending

    called = []
    classes = [c for c in vars(m).values() if isinstance(c, type) and "clone" in vars(c)]
    for k, cls in enumerate(classes[:6], start=1):
        op = vars(cls)["clone"]
        delattr(cls, "clone")
        refs = [weakref.ref(op, called.append) for _ in range(30)]
        _testcapi.set_nomemory(k - 1, k)
        del op  # its last reference
        pending = error_pending()
        _testcapi.remove_mem_hooks()
        print(k, "pending" if pending else "none pending",
              sum(ref() is not None for ref in refs), "alive", flush=True)
"""


def test_an_operation_let_go_for_want_of_memory_leaves_no_reference_or_error():
    status, out, err = run_alone(OPERATION_LET_GO)
    assert status == 0, err[-3000:]
    assert out.splitlines() == ["%d none pending 0 alive" % k for k in range(1, 7)], out


# ---------------------------------------------------------------------------
# The pool removes what a dead worker's journal notes without the GIL, where
# running out of memory must neither crash the process nor stop the removal.

REMOVE_WITH_LITTLE_MEMORY = """
    import os, resource, sys
    import psutil
    from quorlith import _fenwix_pool

    journal, folder = sys.argv[1:3]
    _fenwix_pool.remove_noted(journal + ".none")  # whatever the call keeps, once
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    room = psutil.Process().memory_info().vms + (80 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (room, unlimited[1]))
    try:
        _fenwix_pool.remove_noted(journal)
        print("removed")
    except MemoryError:
        print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    print(*sorted(os.listdir(folder)))
"""


@needs_a_limit
def test_removing_a_large_journal_with_little_memory_left(tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    own = [folder / ("own-%d" % k) for k in range(3)]
    for path in own + [folder / "mine"]:
        path.write_text("")
    # 40 MB of notes: the files above, among files that are gone already.
    def note(k):
        return b"%s/gone-%07d-%s\0" % (bytes(folder), k, b"x" * 64)

    gone = b"".join(note(k) for k in range((40 << 20) // len(note(0)) + 1))
    journal = tmp_path / "journal"
    journal.write_bytes(b"".join(bytes(path) + b"\0" for path in own) + gone)
    assert journal.stat().st_size > 40 << 20
    status, out, err = run_alone(REMOVE_WITH_LITTLE_MEMORY, journal, folder)
    assert status == 0, err[-2000:]
    outcome, left = out.splitlines()
    assert outcome in ("removed", "MemoryError")
    if outcome == "removed":
        assert left == "mine"


# The journal is read in fixed buffers, so that removing what it notes needs no
# memory at all. Files a, b, c and a1 are in the folder; a note with a leading
# '-' is another process's, wherever it stands in the journal.

FILES = ["a", "a1", "b", "c"]


def journal_bytes(folder, notes):
    """The journal of `notes`: a file's name ('-name' for another process's),
    "" or "-" (empty notes), "too long" (a path longer than any the system
    makes; "-too long" as another process's), "straddle" (a note
    of a file that is gone, so long that the next note spans the first read's
    end) or "unfinished NAME" (a last note cut short before its NUL)."""
    journal = b""
    for spec in notes:
        if spec in ("", "-"):  # an empty note, and a bare '-'
            journal += spec.encode() + b"\0"
        elif spec == "straddle":
            start = 4096 - 3 - len(journal) - 1  # the next note begins 3 bytes before 4096
            journal += (os.fsencode(folder) + b"/gone-" + b"y" * 4096)[:start] + b"\0"
        elif spec.lstrip("-") == "too long":
            path = os.fsencode(folder) + b"/" + b"x" * 5000
            journal += (b"-" if spec.startswith("-") else b"") + path + b"\0"
        elif spec.startswith("unfinished "):
            journal += os.fsencode(os.path.join(folder, spec.split()[1]))
        else:
            path = os.fsencode(os.path.join(folder, spec.lstrip("-")))
            journal += (b"-" if spec.startswith("-") else b"") + path + b"\0"
    return journal


@pytest.mark.parametrize("notes, kept", [
    (["a", "b", "c", "a1"], []),
    (["-a", "a", "b", "c", "a1"], ["a"]),  # another process's, noted first
    (["a", "b", "c", "a1", "-b"], ["b"]),  # noted last
    (["a1", "a", "-a", "-c"], ["a", "b", "c"]),  # '-a' keeps a, not a1
    (["a", "a1", "-a1", "b", "c"], ["a1"]),
    (["straddle", "a", "b", "c", "a1"], []),
    (["straddle", "-a", "b", "c", "a", "a1"], ["a"]),
    (["a", "too long", "b", "-too long", "c", "a1"], []),
    (["a", "b", "unfinished c"], ["a1", "c"]),
    (["", "a", "", "-", "b"], ["a1", "c"]),
])
def test_removing_what_a_journal_notes(tmp_path, notes, kept):
    from quorlith import _fenwix_pool

    folder = tmp_path / "files"
    folder.mkdir()
    for name in FILES:
        (folder / name).write_text("")
    journal = tmp_path / "journal"
    journal.write_bytes(journal_bytes(str(folder), notes))
    _fenwix_pool.remove_noted(str(journal))
    assert sorted(os.listdir(folder)) == kept


# Once the journal notes a file as another process's, each of the worker's own
# notes used to be looked for in the whole journal: a journal of 16,000 notes
# took seconds, with the journal's lock held as the worker ended; later the
# notes of other processes were gathered 256 at a time, and the journal read
# once more for every 256 of the worker's own notes. Now they are gathered
# once, in a table that grows with them, and the journal is read twice,
# however many notes of either kind it holds. Where the table cannot grow (its
# allocation fails: `failing`, under the injector), the removal falls back to
# reading the journal once more per 256 of the worker's own notes, and still
# removes the same files. What is read is counted (the process's rchar), not
# timed.

READING_A_JOURNAL = """
    import sys
    from quorlith import _fenwix_pool

    def read_so_far():
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])

    journal, failing = sys.argv[1], sys.argv[2] == "failing"
    if failing:
        from tests import alloc
        injector = alloc.Injector()
    before = read_so_far()
    if failing:
        injector.arm(1)  # the table's first growth
    try:
        _fenwix_pool.remove_noted(journal)
    finally:
        if failing:
            injector.disarm()
    print(read_so_far() - before, injector.failed() if failing else 0)
"""


@pytest.mark.parametrize("foreign, memory", [
    (1, "enough"), (300, "enough"), (4000, "enough"),
    pytest.param(300, "failing", marks=pytest.mark.skipif(
        SANITIZED, reason="the sanitizer replaces operator new itself"))])
def test_a_large_journal_is_read_a_bounded_number_of_times(tmp_path, foreign, memory):
    folder = tmp_path / "files"
    folder.mkdir()
    own = ["own-%05d" % k for k in range(4000)]
    theirs = own[::len(own) // foreign][:foreign]  # noted as another process's as well
    removed = own[1::100]  # files of the worker's own that are there
    for name in theirs + removed:
        (folder / name).write_text("")
    notes = own + ["-" + name for name in theirs]
    journal = tmp_path / "journal"
    journal.write_bytes(journal_bytes(str(folder), notes))
    env = alloc.environment() if memory == "failing" else None
    status, out, err = run_alone(READING_A_JOURNAL, journal, memory, env=env)
    assert status == 0, err
    read, failed = map(int, out.split())
    # Twice, and the few notes that share a hash with another process's read again.
    size = journal.stat().st_size
    if memory == "enough":
        assert read <= 3 * size, (read, size)
    else:  # the fallback's reads, one per 256 of the worker's own notes
        assert 3 * size < read <= (-(-len(own) // 256) + 4) * size, (read, size)
    assert failed == (memory == "failing")
    assert sorted(os.listdir(folder)) == sorted(set(theirs))


# ---------------------------------------------------------------------------
# The MemoryError of a failing call is made once the C++ handler is left. On
# 3.11, making it while an exception is handled runs the collector at once;
# here a finaliser of its garbage calls the journal's removal, which gives the
# GIL up, and the main thread exits meanwhile: the runtime ends the daemon
# thread inside that call, and the unwind passes through the failing call.

ENDED_WHILE_THE_ERROR_IS_MADE = """
    import gc, os, sys, threading, time, types
    import quorlith.sylvane as sy
    from quorlith import _fenwix_pool, _sylvane_store
    from quorlith.fenwix import _packed
    from tests import alloc

    journal = sys.argv[1]
    injector = alloc.Injector()
    classes = _packed._saving_classes(sy)
    trees = [sy.XgbTree(None)]
    kept = [MemoryError() for _ in range(20)]  # no spare MemoryError left: one is made
    in_finaliser = threading.Event()
    failing = [False]

    class Garbage:
        def __del__(self, write=os.write):
            if failing[0]:
                in_finaliser.set()
                _fenwix_pool.remove_noted(journal)  # about 0.1 s without the GIL
                write(1, b"returned from the finaliser's call")

    def fail_repeatedly():
        while True:
            gc.collect()
            garbage = Garbage()
            garbage.cycle = garbage
            del garbage
            try:
                raise LookupError
            except LookupError:  # the MemoryError is chained to it: made at once
                injector.arm(1)
                failing[0] = True
                # The next object made (the MemoryError) starts a collection.
                gc.set_threshold(gc.get_count()[0])
                try:
                    _sylvane_store.pack(trees, classes)
                except MemoryError as exc:
                    kept.append(exc)
                failing[0] = False
                injector.disarm()

    class SlowToFinalise:
        # Finalisation outlasts the finaliser's call: the thread is ended.
        def __del__(self, sleep=time.sleep):
            sleep(1)

    sys.modules["slow"] = types.ModuleType("slow")
    sys.modules["slow"].slow = SlowToFinalise()
    threading.Thread(target=fail_repeatedly, daemon=True).start()
    if not in_finaliser.wait(30):
        print("the collection never ran while the error was made")
"""


@pytest.mark.skipif(sys.version_info[:2] != (3, 11),
                    reason="3.12 and 3.13 only schedule the collector when an object is made")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer replaces operator new itself")
def test_thread_ended_while_the_memory_error_is_made(tmp_path):
    (tmp_path / "gone").mkdir()
    journal = tmp_path / "journal"
    journal.write_bytes(b"".join(b"%s/gone/%07d\0" % (bytes(tmp_path), k)
                                 for k in range(100_000)))
    env = {**alloc.environment(), "LIBC_FATAL_STDERR_": "1"}
    status, out, err = run_alone(ENDED_WHILE_THE_ERROR_IS_MADE, journal, env=env)
    crashed = [mark for mark in ("terminate called", "Fatal", "Traceback") if mark in err]
    assert (status, crashed) == (0, []), err[-2000:]
    assert out == ""  # the thread was ended inside the finaliser's call
