"""Memory running out in the store and the pool: a call fails with MemoryError
or gives its normal result, and leaves the signal handlers, the signal mask,
descriptors, temporary files and processes as they were.

The cases that once went wrong are found by the runtime-allocator sweep
(tests/alloc_sweep.py), run here on the operations that showed them, each in an
interpreter of its own (`-X dev`) with every allocation the runtime makes
failing in turn: each case below asserts that the sweep finds no fault of its
kind. A worker under a real address-space limit runs in an interpreter of its
own too."""

import json
import os
import subprocess
import sys

import pytest

from tests.test_out_of_memory import needs_a_limit, run_alone

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SWEPT = ["save_obj packed", "save_obj pickled", "pool, one job",
         "worker answering, job succeeded", "collection"]


@pytest.fixture(scope="module")
def swept(tmp_path_factory):
    """What the runtime-allocator sweep found in each operation of SWEPT: its
    findings, and apart from them the runtime's own failures, each as (k,
    text) pairs."""
    report = tmp_path_factory.mktemp("sweep") / "report.json"
    done = subprocess.run([sys.executable, os.path.join("tests", "alloc_sweep.py"),
                           "--injector", "runtime", "--report", str(report), *SWEPT],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert report.exists(), done.stdout[-3000:] + done.stderr[-3000:]
    swept = json.loads(report.read_text())["runtime"]
    for name in SWEPT:
        assert swept[name]["reached"] > 0, (name, swept[name])
    return swept


@pytest.fixture
def found(swept):
    """The findings of each operation: the package's faults."""
    return {name: swept[name]["findings"] for name in SWEPT}


@pytest.mark.parametrize("operation, kind", [
    # A failed save, or a pool, left its "note it" handler in place: Ctrl-C
    # was taken and dropped for good.
    ("save_obj packed", "signal handlers"),
    ("save_obj pickled", "signal handlers"),
    ("pool, one job", "signal handlers"),
    # The mask was changed before the `try` that puts it back: SIGINT, SIGTERM
    # and SIGHUP (around the fork) or SIGPIPE (around a send) stayed blocked.
    ("pool, one job", "signal mask"),
    # The file object had closed the descriptor already when os.fdopen failed:
    # the second close raised EBADF, and the temporary file was left.
    ("save_obj packed", "raised OSError"),
    ("save_obj pickled", "raised OSError"),
    ("save_obj packed", "left the work folder"),
    ("save_obj pickled", "left the work folder"),
    # The pool's own MemoryError reported as RuntimeError ("a job failed") or as
    # a worker that died; descriptors left when making the pipe failed partway.
    ("pool, one job", "raised RuntimeError"),
    ("pool, one job", "raised BrokenProcessPool"),
    ("pool, one job", "descriptors"),
    ("pool, one job", "left processes"),
    # A job that succeeded, reported failed ("NoneType: None") when the worker's
    # answer could not be sent.
    ("worker answering, job succeeded", "raised RuntimeError"),
])
def test_memory_running_out_leaves_nothing_changed(found, operation, kind):
    assert [(k, text) for k, text in found[operation] if text.startswith(kind)] == []


def test_the_sweep_finds_nothing_else(found):
    assert found == {name: [] for name in SWEPT}


@pytest.mark.parametrize("operation", ["save_obj packed", "save_obj pickled", "pool, one job"])
def test_no_signal_call_goes_through_the_enum_wrappers(swept, operation):
    """The signal module's wrappers make an enum of what they take and give,
    and the runtime loses the error of an enum that cannot be made: a
    SystemError, after the handler was changed or before it was put back. The
    store and the pool call the runtime's own functions (_signal), so no point
    of theirs ends there, whether the sweep counts it the package's or the
    runtime's."""
    everything = swept[operation]["findings"] + swept[operation]["the runtime's own"]
    assert [(k, text) for k, text in everything if "EnumType" in text] == []


# ---------------------------------------------------------------------------
# A store read gives its object with no error pending, or fails. The packed
# reader made a cache (the float 0.0) as it started, let its failure pass but
# left the MemoryError set, and the read went on and succeeded. save_obj
# calls it as f(*args), whose result the runtime does not check, so the save
# went on, and its next call of a class failed: "SystemError: <class
# _Writer> returned a result with an exception set". Every allocation fails
# in turn; the runtime's free list of floats is emptied first, so that making
# the cache allocates.

READ_WITH_EACH_ALLOCATION_FAILING = """
    import sys, _testcapi
    from quorlith import _sylvane_store
    from quorlith.fenwix import _packed, _store
    from tests.alloc_sweep import (error_pending, failure_to_come, packed_value, pickled_value,
                                   plain)

    form = sys.argv[1]
    if form == "pickled":
        import pickle
        read = _sylvane_store.load_pickle
        args = (pickle.dumps(pickled_value(), protocol=5), pickle.UnpicklingError, False,
                _store._allowed_class, _store._extension_name)
    else:
        if form == "packed, bare instances":
            import quorlith.sylvane as sy
            value = [cls.__new__(cls) for cls in _packed._saving_classes(sy)]
        else:
            value = packed_value()
        read, args = _sylvane_store.unpack, _packed._unpacking(_packed._pack(value))
    expected = plain(read(*args))
    k = 0
    while True:
        k += 1
        floats = [n + 0.5 for n in range(1000)]
        _testcapi.set_nomemory(k - 1, k)
        got = left = None
        try:
            got = read(*args)  # unchecked by the runtime
            if error_pending():
                left = "an error left pending"
        except MemoryError:
            pass
        except BaseException as exc:  # an error left, as the module's entry reports it
            left = exc
        reached = not failure_to_come(k)
        _testcapi.remove_mem_hooks()
        del floats
        if left is None and got is not None and plain(got) != expected:
            left = "another result"
        if left:
            print(k, repr(left), flush=True)
        if not reached:
            break
    print("points", k - 1)
"""


# "bare instances": objects without attributes, so that the read looks
# nothing up in a class, which on 3.11 may drop the error unseen (a type
# lookup that misses its cache clears the error it finds set), depending on
# the hash seed.
@pytest.mark.parametrize("form", ["packed, bare instances", "packed", "pickled"])
def test_a_read_that_succeeds_leaves_no_error_pending(form):
    status, out, err = run_alone(READ_WITH_EACH_ALLOCATION_FAILING, form)
    assert status == 0, err[-3000:]
    lines = out.splitlines()
    assert lines[-1].startswith("points") and int(lines[-1].split()[1]) > 0, out
    assert lines[:-1] == [], out


# ---------------------------------------------------------------------------
# A real address-space limit a few megabytes above what the process uses: the
# worker's watcher thread could not map its stack (the size of the stack
# limit), and the worker ended; the pool said BrokenProcessPool.

UNDER_A_LIMIT = """
    import os, resource, sys, tempfile
    import psutil
    import quorlith.fenwix as fenwix

    work, tmp = sys.argv[1:3]
    tempfile.tempdir = tmp

    def noting(folder, name):
        with open(os.path.join(folder, name), "w") as f:
            f.write("ran")

    def one_job(name):
        pool = fenwix.small_job_pool(processes=1)
        pool.submit_tryget(function=noting, args=(work, name), kwargs={})
        pool.finish()

    one_job("unlimited")  # whatever a first pool makes once
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    for megabytes in range(1, 9):
        room = psutil.Process().memory_info().vms + (megabytes << 20)
        resource.setrlimit(resource.RLIMIT_AS, (room, unlimited[1]))
        try:
            one_job(str(megabytes))
            outcome = "finished"
        except BaseException as exc:
            outcome = type(exc).__name__
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        print(megabytes, outcome, psutil.Process().children(), os.listdir(tmp), flush=True)
"""


@needs_a_limit
def test_a_worker_near_the_address_space_limit_runs_or_reports_memory(tmp_path):
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    status, out, err = run_alone(UNDER_A_LIMIT, work, tmp)
    assert status == 0, err[-3000:]
    lines = out.splitlines()
    assert len(lines) == 8, (out, err[-3000:])
    for line in lines:
        megabytes, outcome, left = line.split(" ", 2)
        assert outcome in ("finished", "MemoryError"), (line, err[-3000:])
        assert left == "[] []", line  # no process, no journal folder left


# ---------------------------------------------------------------------------
# A collection that failed removes its batch files; a removal that failed for
# memory was given up, and its file stayed.

def test_a_removal_that_failed_for_memory_is_tried_again(tmp_path, monkeypatch):
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    from tests.sylvane.conftest import SerialPool

    def failing_job(**kwargs):
        raise ValueError("the job failed")

    real_remove, failed = os.remove, []

    def remove(path):
        if not failed:  # the first removal runs out of memory
            failed.append(path)
            raise MemoryError
        real_remove(path)

    monkeypatch.setattr(sy, "print_debug", lambda text: None)
    monkeypatch.setattr(sy, "small_job_pool", SerialPool)
    monkeypatch.setattr(sy, "collect_feature_interactions", failing_job)
    model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * 10, -1)
    monkeypatch.setattr(os, "remove", remove)
    with pytest.raises(ValueError, match="the job failed"):
        model.get_feature_interactions(str(tmp_path), -1, -1)
    monkeypatch.undo()
    assert failed and os.listdir(tmp_path) == []
