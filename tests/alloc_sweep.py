"""The allocation-failure sweeps: each operation run with the k-th allocation
failing, for the points k it reaches, under two injectors, each operation in a
child interpreter of its own (`-X dev`):

- `new`: every C++ allocation of the modules, through the injector of
  tests/alloc/ (preloaded), which counts the calls of operator new that one
  call makes; every k from 1 to that count is tried.
- `runtime`: every allocation the runtime makes (objects, buffers, its own
  state), in the modules and in the Python layer (the store and the pool),
  through the runtime's own failure injection (`_testcapi.set_nomemory`: the
  k-th allocation after it fails, once). Its allocations cannot be counted
  from outside; after each call, a probe that allocates finds the failure
  still to come when the call did not reach it. The count is the first k
  that the call does not reach (searched for, doubling, then halving). An
  operation with a budget tries at most that many points, spread evenly over
  the whole count (every (count / budget)-th point).

A point is reached when the failure fired within the call (for a worker
answering, within the worker: it reports that itself). After each point:

- the call raised MemoryError or returned its normal result;
- the work folder (the pool's tmp_dir and the collections' folders inside it)
  holds, before the operation's own clean-up, what it held before the call,
  or after a normal result what a clean call leaves; and no process the call
  started is left;
- the recursion budget is whole (the deepest nested lists that still
  compare, measured once, still do, and one level deeper still fail);
- the reference counts of what the call was given are as before;
- the collector is enabled, no error is pending, and the thread's signal
  mask, the Python signal handlers, the open descriptors and the work folder's files
  are as before;
- a clean call afterwards gives the same result.

An operation that reaches no point is a finding, and so is a child that dies
(its operation, k and signal): the sweep goes on from the next point in a new
child. What the runtime itself does when its allocations fail, whatever code
it runs (it loses an error in flight, reports one as another, ends a forked
child in its re-initialisation or crashes in its own library; see
RUNTIME_ERRORS), is listed apart with its operation and k. Only single
failures are tried under `runtime`: with every allocation failing from the
k-th on, the runtime cannot unwind an exception through Python code (3.11
loops for ever making the number its handler needs). The third sweep,
`every`, fails every allocation from the k-th on all the same, for a window
of k, in a one-job pool and a collection on two workers, and checks only what
they leave: no worker outlives its parent, and nothing (a child, a
descriptor, a journal folder, a collection's file) is left once memory is
back (see EVERY below). Prints a summary per operation and exits 1 on any
finding.

    python tests/alloc_sweep.py [--injector new|runtime|every] [--report FILE] [NAME ...]
        the operations named (else all), under the injector named (else new
        and runtime); FILE: what each sweep found, as JSON
"""

import ctypes
import gc
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests import alloc  # noqa: E402

DATA = os.path.join(ROOT, "tests", "data")
CHILD_TIME_LIMIT = 300


# ---------------------------------------------------------------------------
# What a call gave, as a value that compares equal exactly when the results
# are the same: floats as exact texts, objects as their class and state.

def plain(value, depth=0):
    if depth > 200:
        raise ValueError("nested too deep to compare")
    if isinstance(value, float):
        return ("float", value.hex())
    if value is None or isinstance(value, (bool, int, str, bytes)):
        return value
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(plain(item, depth + 1) for item in value))
    if isinstance(value, dict):
        return ("dict", tuple((plain(k, depth + 1), plain(v, depth + 1))
                              for k, v in value.items()))
    state = dict(getattr(value, "__dict__", {}))
    for cls in type(value).__mro__:
        for name in getattr(cls, "__slots__", ()):
            if name not in state and hasattr(value, name):
                state[name] = getattr(value, name)
    return (type(value).__qualname__, plain(state, depth + 1))


# ---------------------------------------------------------------------------
# The operations. Each makes fresh inputs (prepare), is called with them
# (call), says what the call gave (outcome: its result and what it changed
# or wrote) and puts the work folder back as it was before prepare (clear).

class Operation:
    name = ""
    # The sweeps it runs in: "new" where the call reaches operator new,
    # "runtime" everywhere (the runtime allocates for every call).
    injectors = ("new", "runtime")
    # The most points the runtime sweep tries (spread over the whole count);
    # None: every point.
    budget = None
    # The call fails the k-th allocation itself, elsewhere than in this
    # process (a pool worker): reached(args) tells whether the failure fired.
    arms_itself = False

    def setup(self, folder):
        """Once, before anything is counted: what every call shares."""

    def prepare(self, folder):
        return ()

    def call(self, *args):
        raise NotImplementedError

    def outcome(self, result, args):
        return plain(result)

    def clear(self, args):
        pass


def record_mapping():
    matrix = {"labels": ["no", "yes"], "matrix": [[50, 3], [4, 43]], "row_counts": [53, 47],
              "col_counts": [54, 46], "miss_counts": [0, 0]}
    return {"auc": 0.93, "aucpr": 0.91, "thresholds": [0.5, 0.25],
            "threshold_cms": [dict(matrix), dict(matrix)], "argmax_cm": dict(matrix)}


class RecordDump(Operation):
    name = "records dump"
    injectors = ("runtime",)

    def prepare(self, folder):
        from quorlith.messages import ROC
        return (ROC.load(record_mapping()),)

    def call(self, record):
        return record.dump()


class RecordClone(RecordDump):
    name = "records clone"
    injectors = ("new", "runtime")

    def call(self, record):
        return record.clone()

    def outcome(self, result, args):
        return plain(result.dump())


class RecordLoad(Operation):
    name = "records load"
    injectors = ("runtime",)

    def prepare(self, folder):
        return (record_mapping(),)

    def call(self, mapping):
        from quorlith.messages import ROC
        return ROC.load(mapping)

    def outcome(self, result, args):
        # load converts the mapping it is given in place.
        return plain(result.dump()), type(args[0]["argmax_cm"]).__name__


def small_dump_texts():
    with open(os.path.join(DATA, "binary_named.json")) as f:
        return json.load(f)[:3]


class DumpFileReader(Operation):
    name = "dump file reader"

    def setup(self, folder):
        self.path = os.path.join(folder, "dump.txt")
        with open(self.path, "w") as f:
            for k, text in enumerate(small_dump_texts()):
                f.write("booster[%d]:\n%s" % (k, text))

    def prepare(self, folder):
        from quorlith.sylvane import XgbModelParser
        return XgbModelParser(), self.path

    def call(self, parser, path):
        return parser.get_xgb_model_from_file(path, -1)


class DumpMemoryReader(Operation):
    name = "dump memory reader"
    injectors = ("runtime",)

    def prepare(self, folder):
        from quorlith.sylvane import XgbModelParser
        return XgbModelParser(), small_dump_texts()

    def call(self, parser, texts):
        return parser.get_xgb_model_from_memory(texts, -1)


def small_model(trees=6):
    from quorlith.sylvane import XgbModelParser
    from tests.fenwix.support import TREE
    return XgbModelParser().get_xgb_model_from_memory([TREE] * trees, -1)


def silent(text):
    """print_debug, silenced."""


def collect(model, folder):
    """A collection with its batches run in this process."""
    import quorlith.sylvane as sy
    from tests.sylvane.conftest import SerialPool
    sy.small_job_pool = SerialPool
    sy.print_debug = silent
    return model.get_feature_interactions(folder, -1, -1)


class Collection(Operation):
    name = "collection"
    budget = 600

    def prepare(self, folder):
        work = os.path.join(folder, "collection")
        os.mkdir(work)
        return small_model(), work

    def call(self, model, work):
        return collect(model, work)

    def outcome(self, result, args):
        from tests.sylvane.conftest import all_records
        return plain(all_records(result))

    def clear(self, args):
        shutil.rmtree(args[1])


class RuleApply(Operation):
    def __init__(self, cls_name, *arguments, injectors=("runtime",)):
        self.name = cls_name + ".apply"
        self.cls_name = cls_name
        self.arguments = arguments
        self.injectors = injectors

    def prepare(self, folder):
        import quorlith.chronex_rule as rules
        from tests.chronex_rule.support import options
        opts = options(["#%H=1 #%M=2 #%d=3", ":", "#%H #%M=1 #%d", "%y %Y", "#%H=4 #%I=1"] * 3,
                       numranges=[(9, 23), None, (5, 59), (20, 20), (1, 12)] * 3)
        return getattr(rules, self.cls_name)(*self.arguments), opts

    def call(self, rule, opts):
        return rule.apply(opts)

    def outcome(self, result, args):
        from tests.chronex_rule.support import scores
        return result, scores(args[1])


RULES = [
    RuleApply("CXDelimiterRule", ("%H", "%M"), (":",), 1, -1),
    RuleApply("CXLikelyRangeRule", ("%d",), (1, 31), 1, -5),
    RuleApply("CXPatternRule", ("%H", ":", "%M"), 1, 0, 2, -1),
    RuleApply("CXMutExclusionRule", ("%H", "%I"), 1, -1, injectors=("new", "runtime")),
]


def packed_value():
    """A list of the tree-model module's own objects: stored packed."""
    return list(small_model(3).XgbTrees)


def pickled_value():
    """Anything else: pickled."""
    return [{"values": [0.5, 1.5, 2.5], "name": "mine"}, (1, 2), {3, 4}]


class SaveObj(Operation):
    def __init__(self, form, make, injectors=("new", "runtime")):
        self.name = "save_obj " + form
        self.make = make
        self.injectors = injectors

    def prepare(self, folder):
        return self.make(), os.path.join(folder, "saved")

    def call(self, obj, path):
        import quorlith.fenwix as fenwix
        return fenwix.save_obj(obj, path)

    def outcome(self, result, args):
        with open(args[1], "rb") as f:
            return result, f.read()

    def clear(self, args):
        if os.path.exists(args[1]):
            os.remove(args[1])


class LoadObj(Operation):
    def __init__(self, form, make):
        self.name = "load_obj " + form
        self.make = make

    def setup(self, folder):
        import quorlith.fenwix as fenwix
        self.path = os.path.join(folder, "stored")
        fenwix.save_obj(self.make(), self.path)

    def prepare(self, folder):
        return (self.path,)

    def call(self, path):
        import quorlith.fenwix as fenwix
        return fenwix.load_obj(path)


class OneStepMerge(Operation):
    name = "one-step merge"

    def setup(self, folder):
        import quorlith.fenwix as fenwix
        work = os.path.join(folder, "setup")
        os.mkdir(work)
        self.part = os.path.join(folder, "part")
        self.into = os.path.join(folder, "into")
        fenwix.save_obj([collect(small_model(4), work)], self.part)
        fenwix.save_obj([collect(small_model(2), work)], self.into)
        os.rmdir(work)

    def prepare(self, folder):
        import quorlith.fenwix as fenwix
        (into,) = fenwix.load_obj(self.into)
        return self.part, into

    def call(self, path, into):
        import quorlith.fenwix as fenwix
        store, arguments = fenwix._merge_step(path)
        return store.merge_into(*arguments, into)

    def outcome(self, result, args):
        from tests.sylvane.conftest import all_records
        return result, plain(all_records(args[1]))


class RemoveNoted(Operation):
    name = "remove_noted"
    injectors = ("runtime",)

    def prepare(self, folder):
        work = os.path.join(folder, "journal")
        os.mkdir(work)
        names = ["own-%d" % k for k in range(6)] + ["foreign-%d" % k for k in range(3)]
        for name in names:
            open(os.path.join(work, name), "w").close()
        # Another process's files are noted with a '-', before and after
        # their own notes.
        entries = ["-" + os.path.join(work, "foreign-0")]
        entries += [os.path.join(work, name) for name in names]
        entries += ["-" + os.path.join(work, "foreign-1"), "-" + os.path.join(work, "foreign-2")]
        journal = os.path.join(work, "journal")
        with open(journal, "wb") as f:
            f.write(b"".join(os.fsencode(entry) + b"\0" for entry in entries))
        return journal, work

    def call(self, journal, work):
        from quorlith import _fenwix_pool
        return _fenwix_pool.remove_noted(journal)

    def outcome(self, result, args):
        return result, sorted(os.listdir(args[1]))

    def clear(self, args):
        shutil.rmtree(args[1])


# The pool's operations: its workers are forked from the sweep's child, and
# its journal folder is made in the work folder's tmp/ (tempfile.tempdir).
# A job notes that it ran in the work folder's marks/, which the checks of
# the work folder pass over (a job that ran before the pool failed is no
# finding).

def marks_folder(folder):
    return os.path.join(folder, "marks")


def clear_marks(marks):
    for name in os.listdir(marks):
        os.remove(os.path.join(marks, name))


def noting_job(marks, name):
    with open(os.path.join(marks, name), "w") as f:
        f.write("ran")


class PoolJob(Operation):
    name = "pool, one job"
    injectors = ("runtime",)

    def prepare(self, folder):
        return (marks_folder(folder),)

    def call(self, marks):
        import quorlith.fenwix as fenwix
        pool = fenwix.small_job_pool(processes=1)
        pool.submit_tryget(function=noting_job, args=(marks, "job"), kwargs={})
        return pool.finish()

    def outcome(self, result, args):
        return result, sorted(os.listdir(args[0]))

    def clear(self, args):
        clear_marks(args[0])


class PooledCollection(Collection):
    name = "collection, 2 processes"
    injectors = ("runtime",)
    budget = 300

    def prepare(self, folder):
        return super().prepare(folder)[0], os.path.join(folder, "collection")

    def setup(self, folder):
        import functools

        import quorlith.fenwix as fenwix
        self.pool = functools.partial(fenwix.small_job_pool, processes=2)
        self.silent = silent

    def call(self, model, work):
        import quorlith.sylvane as sy
        sy.small_job_pool, sy.print_debug = self.pool, self.silent
        return model.get_feature_interactions(work, -1, -1)


class NamedCollection(PooledCollection):
    """The collection of a real model's dump (tests/data/binary_named.txt) on two
    workers: long enough that memory runs out while its workers run, for the sweep
    with every allocation failing from the k-th on alone."""
    name = "collection of binary_named, 2 processes"
    injectors = ()

    def prepare(self, folder):
        from quorlith.sylvane import XgbModelParser
        work = os.path.join(folder, "collection")
        os.mkdir(work)
        model = XgbModelParser().get_xgb_model_from_file(
            os.path.join(ROOT, "tests", "data", "binary_named.txt"), -1)
        return model, work


def answering_job(fail_at, fails, report):
    """In a pool worker: fails the worker's allocation numbered `fail_at`
    from the end of this job on (none for 0), and raises ValueError with
    `fails`. As the worker ends, a probe that allocates tells whether the
    failure fired before it: `report` then holds "reached" or "missed"."""
    import _testcapi

    from quorlith.fenwix import _worker
    flush = _worker._flush_standard_streams

    def probe_then_flush():
        reached = not failure_to_come(fail_at)
        _testcapi.remove_mem_hooks()
        with open(report, "w") as f:
            f.write("reached" if reached else "missed")
        flush()

    _worker._flush_standard_streams = probe_then_flush
    if fail_at:
        _testcapi.set_nomemory(fail_at - 1, fail_at)
    if fails:
        raise ValueError(fails)


class WorkerAnswering(Operation):
    """A worker answering its job, its allocations failing from the end of
    the job on: the pool learns of the job's success or error, or of
    MemoryError."""

    injectors = ("runtime",)
    arms_itself = True
    fail_at = 0
    budget = 400

    def __init__(self, fails):
        self.fails = fails
        self.name = "worker answering, job " + ("failed" if fails else "succeeded")

    def setup(self, folder):
        # What a worker imports to format a traceback, imported here first,
        # where shield_nested_code finds it.
        import traceback
        try:
            raise ValueError(self.fails)
        except ValueError as exc:
            traceback.format_exception(exc)

    def prepare(self, folder):
        return (os.path.join(marks_folder(folder), "report"),)

    def call(self, report):
        import quorlith.fenwix as fenwix
        pool = fenwix.small_job_pool(processes=1)
        pool.submit_tryget(function=answering_job, args=(self.fail_at, self.fails, report),
                           kwargs={})
        try:
            return pool.finish()
        except ValueError as exc:  # the job's own error
            return "raised", str(exc), type(exc.__cause__).__name__

    def reached(self, args):
        try:
            with open(args[0]) as f:
                return f.read() == "reached"
        except FileNotFoundError:  # the worker was ended before it could tell
            return True

    def clear(self, args):
        clear_marks(os.path.dirname(args[0]))


OPERATIONS = [
    RecordDump(), RecordClone(), RecordLoad(),
    DumpFileReader(), DumpMemoryReader(),
    Collection(),
    *RULES,
    SaveObj("packed", packed_value), SaveObj("pickled", pickled_value, injectors=("runtime",)),
    LoadObj("packed", packed_value), LoadObj("pickled", pickled_value),
    OneStepMerge(),
    RemoveNoted(),
    PoolJob(), PooledCollection(), NamedCollection(), WorkerAnswering(None),
    WorkerAnswering("the job's error"),
]


# ---------------------------------------------------------------------------
# The injectors, in the child.

def failure_to_come(k):
    """Whether one of the next k allocations fails: the runtime injector
    armed at the k-th allocation, a point the call did not reach (at most k
    allocations come before it)."""
    try:
        kept = []
        for _ in range(k):
            kept.append(object())
        return False
    except MemoryError:
        return True


class NewInjector:
    """operator new, through the preloaded injector."""

    def __init__(self):
        self._lib = alloc.Injector()
        self._failed = 0

    def count(self, op, folder):
        args = op.prepare(folder)
        calls = self._lib.calls()
        op.call(*args)
        count = self._lib.calls() - calls
        op.clear(args)
        return count

    def points(self, count, budget):
        return list(range(1, count + 1))

    def arm(self, k):
        self._failed = self._lib.failed()
        self._lib.arm(k)

    def disarm(self):
        self._lib.disarm()
        return self._lib.failed() > self._failed


class RuntimeInjector:
    """The runtime's allocators, through _testcapi.set_nomemory."""

    def __init__(self):
        import _testcapi
        self._testcapi = _testcapi

    def count(self, op, folder):
        """The first k the call does not reach."""
        high = 1
        while attempt(self, op, folder, high):
            high *= 2
        low = high // 2  # reached, or 0
        while low + 1 < high:
            middle = (low + high) // 2
            if attempt(self, op, folder, middle):
                low = middle
            else:
                high = middle
        return low

    def points(self, count, budget):
        if budget is None or count <= budget:
            return list(range(1, count + 1))
        return [1 + count * i // budget for i in range(budget)]

    def arm(self, k):
        self._armed = k
        self._testcapi.set_nomemory(k - 1, k)

    def disarm(self):
        reached = not failure_to_come(self._armed)
        self._testcapi.remove_mem_hooks()
        return reached


INJECTORS = {"new": NewInjector, "runtime": RuntimeInjector}


# What the runtime itself does when one of its allocations fails, whatever
# the code it runs (each shown on 3.11 to 3.13 by a few lines of plain
# Python). Such a point is listed with its operation, not counted a finding:
# - An error leaving a Python function whose frame object exists (a traceback
#   holds it) into a caller whose frame object does not is lost when making
#   the caller's fails: the runtime drops the error in flight to make it, and
#   then clears the MemoryError. The call ends in SystemError, raised by the
#   caller's frame or by the C code that called the function.
# - The runtime's buffered files report a lock they cannot allocate (open()
#   makes one) as RuntimeError.
# - The runtime's pickler reports a module it could not import, to check a
#   function it pickles by name, as PicklingError, the MemoryError dropped.
# - A forked child that cannot re-initialise the runtime's locks and thread
#   states (PyOS_AfterFork_Child, as os.fork calls it) is ended with a fatal
#   error before it runs any of the package's code: a pool sees the worker die.
RUNTIME_ERRORS = [
    ("SystemError", re.compile(r"error return without exception set"
                               r"|<function .*> returned NULL without setting an exception"),
     "the runtime lost the error in flight"),
    ("RuntimeError", re.compile(r"can't allocate (read|write) lock"),
     "the runtime's file reported a lock it could not allocate as RuntimeError"),
    ("PicklingError", re.compile(r"Can't pickle .*: import of module .* failed"),
     "the runtime's pickler reported a failed import as PicklingError"),
]
# The runtime writes a fatal error in pieces (its heading, the function, the
# message), between which another process's writes may land: each piece is
# looked for on its own.
FATAL = "Fatal Python error: "
FORK_REINITIALISATION = re.compile(
    r"\b(_?Py\w*(ReInit|Reinit|AfterFork|DeleteExceptMain)\w*)\b")
# - 3.12 and 3.13 crash in their own code, where an object cannot be made for
#   memory, at places plain Python reaches: 3.13.0's dict item iterator frees
#   itself untracked when its result pair cannot be made, and a function
#   object that cannot be made on 3.12 and 3.13 releases its code once too
#   often (python/cpython#122752; shield_nested_code keeps that one from
#   crashing anything but the package's own code). A crash counts as the
#   runtime's when the innermost Python frame at the crash runs the runtime's
#   own library (not the package, nor the harness); its place is listed.
CRASH = re.compile(r"Fatal Python error: (Segmentation fault|Aborted|Bus error)"
                   r".*?most recent call first\):\n\s*File \"([^\"]*)\", line (\d+) in (\S+)",
                   re.DOTALL)
STANDARD_LIBRARY = sysconfig.get_paths()["stdlib"] + os.sep


def runtime_crash(errors):
    """Where the runtime crashed in its own library (see above), or None."""
    crashed = CRASH.search(errors)
    if crashed is None:
        return None
    path = crashed.group(2)
    if not path.startswith(STANDARD_LIBRARY) or "site-packages" in path:
        return None
    return "the runtime crashed (%s) in %s, line %s, in %s" % (
        crashed.group(1), os.path.relpath(path, STANDARD_LIBRARY), crashed.group(3),
        crashed.group(4))


def runtime_loss(raised, errors):
    """What the runtime did to the call (see above), or None. `errors`: what
    the processes wrote to stderr during the call."""
    for kind, text, what in RUNTIME_ERRORS:
        if type(raised).__name__ == kind and text.fullmatch(str(raised)):
            return "%s (%s)" % (what, raised)
    if type(raised).__name__ == "BrokenProcessPool":
        ended = FORK_REINITIALISATION.search(errors) if FATAL in errors else None
        if ended:
            return "the runtime ended a forked worker in " + ended.group(1)
        crashed = runtime_crash(errors)
        if crashed:
            return crashed + ", in a worker"
    return None


def shield_nested_code(unshielded="quorlith"):
    """On 3.12 and 3.13, a function object that cannot be made for memory
    (a nested def, a lambda, a generator expression) releases its code once
    too often, and the next call of the code around it crashes the process
    (python/cpython#122752). The nested code of every function alive here
    (the runtime's, the harness's) is given references to spare, so that
    such a crash in it (the traceback module in a worker, say) does not hide
    what the package does; the package's own (`unshielded`) is not: it must
    make no function object on the paths swept. The pool's workers, forked
    from here, inherit the references. Answers how many were shielded."""
    if sys.version_info[:2] < (3, 12):
        return 0
    import types
    nested = {}

    def walk(code):
        for const in code.co_consts:
            if isinstance(const, types.CodeType) and id(const) not in nested:
                nested[id(const)] = const
                walk(const)

    for obj in gc.get_objects():
        if isinstance(obj, types.FunctionType):
            module = getattr(obj, "__module__", None) or ""
            if module != unshielded and not module.startswith(unshielded + "."):
                walk(obj.__code__)
    for code in nested.values():
        ctypes.c_ssize_t.from_address(id(code)).value += 1 << 20
    return len(nested)


def attempt(injector, op, folder, k):
    """One call with the k-th allocation failing, all else as in a point but
    unchecked: whether it reached the point."""
    args = op.prepare(folder)
    reached = call_armed(injector, op, args, k)[2]
    op.clear(args)
    reap_children(set())
    return reached


def call_armed(injector, op, args, k):
    """(result, what it raised or None, whether the point was reached)."""
    result = raised = None
    # This frame's own frame object, made now: an error leaving the call
    # needs it (see RUNTIME_LOSSES), and making it then could fail.
    sys._getframe(0)
    if op.arms_itself:
        op.fail_at = k
    else:
        injector.arm(k)
    try:
        result = op.call(*args)
    except BaseException as exc:  # noqa: B902 - what it was is checked after
        raised = exc
    reached = op.reached(args) if op.arms_itself else injector.disarm()
    op.fail_at = 0
    if raised is not None:
        raised.__traceback__ = None  # it holds this frame, which holds it
    return result, raised, reached


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


class Nesting:
    """Two equal lists nested `depth` deep: comparing them recurses through the
    runtime's recursion budget once per level (they share no item, so no
    level is skipped), the same way on every version."""

    def __init__(self, depth):
        self.pair = nested(depth), nested(depth)

    def compares(self):
        try:
            return self.pair[0] == self.pair[1]
        except RecursionError:
            return False


def recursion_budget():
    """The deepest nesting that two lists may have and still compare."""
    low, high = 1, 1
    while Nesting(high).compares():
        low, high = high, high * 2
    while low + 1 < high:
        middle = (low + high) // 2
        if Nesting(middle).compares():
            low = middle
        else:
            high = middle
    return low


def budget_whole(deepest, deeper):
    """Whether the budget recursion_budget() measured is there still: called
    from the same depth, since on 3.11 the frames in use count."""
    return deepest.compares() and not deeper.compares()


class ErrorsWritten:
    """What this process and the processes it starts write to stderr inside
    the block, kept in `text` (and written out to the real stderr after it)."""

    def __enter__(self):
        sys.stderr.flush()
        self._saved = os.dup(2)
        self._file = tempfile.TemporaryFile()
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._file.seek(0)
        data = self._file.read()
        self._file.close()
        os.write(2, data)
        self.text = data.decode(errors="replace")
        return False


def children():
    """This process's children, ended or not, as long as they are not reaped."""
    pids = []
    for thread in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % thread) as f:
            pids.extend(map(int, f.read().split()))
    return sorted(pids)


def reap_children(kept):
    """Ends and reaps the children not in `kept`: left by a point that failed,
    they would be found again at every later point."""
    for pid in children():
        if pid in kept:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ChildProcessError, ProcessLookupError):
            pass


def folder_files(folder):
    """The files and folders in `folder`, but those under marks/."""
    files = []
    for here, dirs, names in os.walk(folder):
        if here == folder and "marks" in dirs:
            dirs.remove("marks")
        files.extend(os.path.relpath(os.path.join(here, name), folder) for name in dirs + names)
    return sorted(files)


SIGNALS = sorted(signal.valid_signals())


def never_raised(signum, frame):
    raise AssertionError("a signal the sweep never sends: %d" % signum)


def set_caller_handlers():
    """A Python handler besides SIGINT's, as a caller's alarm would have: the
    steps that hold Python handlers swap and put back more than one."""
    signal.signal(signal.SIGALRM, never_raised)


def process_state(folder):
    return {
        "collector enabled": gc.isenabled(),
        "signal mask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
        "signal handlers": [signal.getsignal(number) for number in SIGNALS],
        "descriptors": sorted(os.listdir("/proc/self/fd"), key=int),
        "children": children(),
        "work folder": folder_files(folder),
    }


# Bound once, so that asking is one call: looking the function up while an
# error is pending would drop it unseen (3.11's type lookup, missing its
# cache, clears the error it finds set and reports the name absent).
_ERROR_OCCURRED = ctypes.pythonapi.PyErr_Occurred
_ERROR_OCCURRED.restype = ctypes.c_void_p


def error_pending():
    try:
        return _ERROR_OCCURRED() is not None
    except BaseException:  # the pending error, raised by ctypes
        return True


def reference_counts(args):
    return [sys.getrefcount(arg) for arg in args]


def counts_after(args, before):
    counts = reference_counts(args)
    if counts != before:
        gc.collect()  # what only a cycle holds is no finding
        counts = reference_counts(args)
    return counts


def run_once(op, folder):
    """One unarmed call: its outcome and the work folder's files after it,
    before the operation's clean-up."""
    args = op.prepare(folder)
    try:
        return op.outcome(op.call(*args), args), folder_files(folder)
    finally:
        op.clear(args)


def child(injector_name, name, first):
    (op,) = [op for op in OPERATIONS if op.name == name]
    injector = INJECTORS[injector_name]()
    folder = tempfile.mkdtemp(prefix="alloc-sweep-")
    os.mkdir(marks_folder(folder))
    os.mkdir(os.path.join(folder, "tmp"))
    tempfile.tempdir = os.path.join(folder, "tmp")  # the pool's journal folders
    set_caller_handlers()
    try:
        op.setup(folder)
        expected, expected_files = run_once(op, folder)
        run_once(op, folder)  # whatever a first call makes once
        if injector_name == "runtime":
            shield_nested_code()
        count = injector.count(op, folder)
        points = injector.points(count, op.budget)
        budget = recursion_budget()
        deepest, deeper = Nesting(budget), Nesting(budget + 1)
        print("plan", count, len(points), flush=True)

        def finding(k, text):
            print("finding", k, text, flush=True)

        for index in range(first, len(points)):
            k = points[index]
            before = process_state(folder)
            args = op.prepare(folder)
            prepared = folder_files(folder)
            counts = reference_counts(args)
            print("point", index, k, flush=True)
            with ErrorsWritten() as errors:
                result, raised, reached = call_armed(injector, op, args, k)
            print("reached" if reached else "missed", index, flush=True)
            if raised is None:
                if op.outcome(result, args) != expected:
                    finding(k, "returned another result")
            elif not isinstance(raised, MemoryError):
                loss = runtime_loss(raised, errors.text)
                if loss is not None:
                    print("runtime", index, k, loss, flush=True)
                else:
                    written = errors.text.strip().splitlines()[-3:]
                    finding(k, "raised %s: %s%s" % (type(raised).__name__, raised, "".join(
                        " | " + line for line in written)))
            # What the call left, before the operation's own clean-up: as
            # before the call when it failed, as a clean call leaves it else.
            files = folder_files(folder)
            wanted = prepared if raised is not None else expected_files
            if files != wanted:
                finding(k, "left the work folder %s, not %s" % (files, wanted))
            result = raised = None
            left = children()
            if left != before["children"]:
                finding(k, "left processes %s" % left)
                reap_children(before["children"])
            after = counts_after(args, counts)
            if after != counts:
                finding(k, "reference counts of its arguments %s, were %s" % (after, counts))
            op.clear(args)
            args = None
            if not budget_whole(deepest, deeper):
                finding(k, "recursion budget %d, was %d" % (recursion_budget(), budget))
                budget = recursion_budget()
                deepest, deeper = Nesting(budget), Nesting(budget + 1)
            if error_pending():
                finding(k, "an error left pending")
            state = process_state(folder)
            for what in before:
                if state[what] != before[what]:
                    finding(k, "%s %s, was %s" % (what, state[what], before[what]))
            try:
                if run_once(op, folder) != (expected, expected_files):
                    finding(k, "a clean call afterwards returned another result")
            except BaseException as exc:
                finding(k, "a clean call afterwards raised %s: %s" % (type(exc).__name__, exc))
        print("done", flush=True)
    finally:
        reap_children(set())
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# Every allocation failing from the k-th on (`--injector every`), in a pool's
# parent and, through the fork, its workers: the runtime cannot unwind an
# error through Python code then (3.11 loops for ever making the number its
# handler needs, in the parent or in a worker), so only what the call leaves
# is checked, not what it raised. Each point runs twice, side by side, each
# time in a child interpreter in a session of its own:
# - "orphans": the child ends right after the call, nothing cleaned up with
#   memory back; 3 s later no process of its session may be alive (a worker
#   that outlived its parent);
# - "left": once memory is back (the failure disarmed), the call's objects
#   dropped and collected, the child must have no child process (zombies
#   included), the descriptors it had before, and the work folder as before
#   the call (no journal folder, no batch or result file), or as a clean call
#   leaves it after a normal result.
# A child that runs on for HANG seconds is asked for the stacks of every
# process of its session (SIGUSR1, faulthandler) and ended (in "orphans", the
# child alone, its workers then checked as above): where one of them spins on
# the processor at a line whose error has a handler in the same frame, the
# runtime loops for ever making the number that entering the handler needs,
# and its parent may wait for it for ever; that is the runtime's own. Any
# other child that runs on is a finding. A stop gives a worker 5 s to end
# before it kills it (a worker spinning so never ends on its own), so a child
# whose workers spin ends a little after 5 s: the wait is longer than that.

HANG = 7
ORPHAN_DELAY = 3.0
EVERY_AT_ONCE = 3
EVERY = {  # operation: the points k tried, a window over the allocations the call makes
    "pool, one job": range(12, 300, 6),  # about 190 on 3.11 to 3.13
    "collection, 2 processes": range(40, 1000, 24),  # about 700 to 900
    # Its parent's stop fails while the workers run: what the stop could not
    # tell them, a parent that ends at once must not leave (its pool folder).
    "collection of binary_named, 2 processes": range(2700, 3500, 50),
}


def every_child(name, k, mode):
    import _testcapi
    import faulthandler
    (op,) = [op for op in OPERATIONS if op.name == name]
    folder = tempfile.mkdtemp(prefix="alloc-sweep-")
    os.mkdir(marks_folder(folder))
    os.mkdir(os.path.join(folder, "tmp"))
    tempfile.tempdir = os.path.join(folder, "tmp")
    set_caller_handlers()
    try:
        print("folder", folder, flush=True)  # "orphans": the sweep looks in it, then removes it
        op.setup(folder)
        run_once(op, folder)
        expected_files = run_once(op, folder)[1]
        shield_nested_code()
        gc.collect()
        before = process_state(folder)
        args = op.prepare(folder)
        prepared = folder_files(folder)
        # A child that runs on is asked for its stacks (and its workers, which
        # inherit the handler, for theirs): written without allocating.
        faulthandler.register(signal.SIGUSR1, all_threads=True)
        sys._getframe(0)  # made now: see call_armed
        result = raised = None
        _testcapi.set_nomemory(k, 0)
        try:
            result = op.call(*args)
        except BaseException as exc:  # noqa: B902 - what it was is only reported
            raised = exc
        _testcapi.remove_mem_hooks()
        print("ended", "returned" if raised is None else type(raised).__name__, flush=True)
        if mode == "orphans":  # the call's objects still held, nothing collected
            os._exit(0)
        if raised is not None:
            raised.__traceback__ = None
        failed, result, raised = raised is not None, None, None
        args = None
        gc.collect()
        files = folder_files(folder)  # before the operation's own clean-up
        wanted = prepared if failed else expected_files
        if files != wanted:
            print("finding left the work folder %s, not %s" % (files, wanted), flush=True)
        state = process_state(folder)
        for what in ("children", "descriptors"):
            if state[what] != before[what]:
                print("finding left %s %s, was %s" % (what, state[what], before[what]),
                      flush=True)
    finally:
        reap_children(set())
        shutil.rmtree(folder, ignore_errors=True)


def in_session(session):
    from tests.fenwix.support import in_session as alive
    return alive(session)


def end_session(session):
    try:
        os.killpg(session, signal.SIGKILL)
    except ProcessLookupError:
        pass


HUNG_IN = re.compile(r'(?:Current thread|Thread) 0x[0-9a-f]+ \(most recent call first\):\n'
                     r'  File "([^"]+)", line (\d+) in (\S+)')


def read_back(file):
    file.seek(0)
    return file.read().decode(errors="replace")


def handled(path, line):
    """Whether an error raised at line `line` of `path` has a handler in the
    same frame (the line is inside a `try` or `with` block, or an `except` or
    `finally` block of one): where the runtime, unwinding, must make the
    number that entering the handler needs."""
    import dis
    try:
        with open(path) as f:
            code = compile(f.read(), path, "exec")
    except (OSError, SyntaxError, ValueError):
        return False
    codes = [code]
    while codes:
        code = codes.pop()
        codes.extend(c for c in code.co_consts if hasattr(c, "co_code"))
        lines = {i.offset: i.positions.lineno for i in dis.get_instructions(code)}
        for entry in dis.Bytecode(code).exception_entries:
            if any(lines.get(offset) == line for offset in range(entry.start, entry.end, 2)):
                return True
    return False


def spinning(pids, seconds=1.0):
    """The processes of `pids` that kept running on the processor through
    `seconds`: a tenth of it at least, which a process waiting on something
    never takes, and one that spins takes even on a machine busy with other
    work (CI runs the sweeps beside the other stages)."""
    import psutil

    def used(pid):
        try:
            times = psutil.Process(pid).cpu_times()
            return times.user + times.system
        except psutil.Error:
            return None
    before = {pid: used(pid) for pid in pids}
    time.sleep(seconds)
    return [pid for pid in pids if before[pid] is not None
            and (used(pid) or 0) - before[pid] > seconds / 10]


def every_point(name, k, mode):
    """One child: (its session, what it printed, its findings, the runtime's own)."""
    command = [sys.executable, "-X", "dev", os.path.abspath(__file__), "--every-child", name,
               str(k), mode]
    # Files, not pipes: a worker left holds them, and must not hold the sweep.
    out_file, err_file = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    child = subprocess.Popen(command, cwd=ROOT, stdout=out_file, stderr=err_file,
                             start_new_session=True)
    hung = None
    try:
        child.wait(timeout=HANG)
    except subprocess.TimeoutExpired:
        hung = []  # (the process spins, the innermost frame of each of its threads)
        processes = in_session(child.pid)
        busy = spinning(processes)
        for pid in processes:  # one at a time: their writes would mix
            written = len(read_back(err_file))
            try:
                os.kill(pid, signal.SIGUSR1)
            except ProcessLookupError:
                continue
            time.sleep(0.2)
            hung += [(pid in busy, frame)
                     for frame in HUNG_IN.findall(read_back(err_file)[written:])]
        if not hung:
            # Nothing stood anywhere: the session was ending as it was asked (a
            # stop that waited out its grace and killed its spinning workers).
            try:
                child.wait(timeout=HANG)
                hung = None
            except subprocess.TimeoutExpired:
                pass
        if hung is not None:
            if mode == "orphans":
                child.kill()
            else:
                end_session(child.pid)
            child.wait()
    ended_at = time.monotonic()
    out, err = read_back(out_file), read_back(err_file)
    out_file.close()
    err_file.close()
    findings, losses = [], []
    for line in out.splitlines():
        word, _, rest = line.partition(" ")
        if word == "finding":
            findings.append((k, "%s: %s" % (mode, rest)))
    ended = [line for line in out.splitlines() if line.startswith("ended ")]
    folders = [line[7:] for line in out.splitlines() if line.startswith("folder ")]
    if hung is not None:
        where = ["%s, line %s, in %s" % (os.path.basename(path), line, function)
                 for _, (path, line, function) in hung]
        looping = [place for place, (busy, (path, line, _)) in zip(where, hung)
                   if busy and handled(path, int(line))]
        if looping:
            losses.append((k, "%s: the runtime looped for ever unwinding, in %s" % (
                mode, looping[0])))
        else:
            findings.append((k, "%s: no end in %d s; the threads stood in %s" % (
                mode, HANG, "; ".join(where))))
    elif child.returncode != 0 and not (mode == "orphans" and ended):
        crashed = runtime_crash(err)
        if crashed:
            losses.append((k, "%s: %s" % (mode, crashed)))
        elif FATAL in err and FORK_REINITIALISATION.search(err) and ended:
            pass  # a worker ended by the runtime: told by the call's own error
        else:
            status = child.returncode
            findings.append((k, "%s: ended %s%s" % (
                mode, ("killed by " + signal.Signals(-status).name) if status < 0
                else "with status %d" % status, cause(err))))
    return child.pid, ended_at, ended, findings, losses, folders


def pool_folders_left(folder):
    """The pool folders (journals) left in a child's work folder's tmp/."""
    try:
        return [n for n in os.listdir(os.path.join(folder, "tmp")) if n.startswith("fenwix-pool-")]
    except FileNotFoundError:
        return []


def sweep_every(name):
    """(points, findings, the runtime's own, how the calls ended) of one
    operation, every allocation failing from each k of its window on."""
    findings, losses, endings = [], [], {}
    waiting = []  # (session, k, when it ended, its folders): checked ORPHAN_DELAY s later

    def check_orphans(until):
        for entry in [entry for entry in waiting if entry[2] + ORPHAN_DELAY <= until]:
            waiting.remove(entry)
            session, k, _, folders = entry
            alive = in_session(session)
            if alive:
                findings.append((k, "orphans: %d processes alive %.0f s after their parent "
                                    "ended" % (len(alive), ORPHAN_DELAY)))
            end_session(session)
            for folder in folders:  # the child ended without removing it
                left = pool_folders_left(folder)
                if left and not alive:
                    findings.append((k, "orphans: the pool folder %s left after its parent "
                                        "ended" % left[0]))
                shutil.rmtree(folder, ignore_errors=True)

    from concurrent.futures import ThreadPoolExecutor
    modes = ("orphans", "left")
    # Most of a sweep's time is children that the runtime keeps looping (each
    # waited for HANG s), so EVERY_AT_ONCE points run side by side, each
    # point's two children together; each child is judged alone.
    with ThreadPoolExecutor(EVERY_AT_ONCE * len(modes)) as runner:
        points = [(k, mode, runner.submit(every_point, name, k, mode))
                  for k in EVERY[name] for mode in modes]
        for k, mode, point in points:
            session, ended_at, ended, found, lost, folders = point.result()
            findings += found
            losses += lost
            if mode == "orphans":
                waiting.append((session, k, ended_at, folders))
            else:
                end_session(session)
                for line in ended:
                    endings[line[6:]] = endings.get(line[6:], 0) + 1
            check_orphans(time.monotonic())
    if waiting:
        time.sleep(max(0.0, max(entry[2] for entry in waiting) + ORPHAN_DELAY
                       - time.monotonic()))
        check_orphans(float("inf"))
    return len(EVERY[name]), findings, losses, endings


# ---------------------------------------------------------------------------
# The parent: a child per operation and injector, a new one after each that
# died.

def cause(err):
    """What a dead child said of its end, if anything."""
    lines = [line.strip() for line in err.splitlines() if line.strip()]
    told = [line for line in lines if line.startswith(("Fatal Python error", "terminate called"))]
    return " (%s)" % (told or lines)[0] if lines else ""


def sweep(injector, op_name):
    """(count, points, reached, findings) of one operation under `injector`."""
    findings, losses = [], []
    first, count, planned, reached = 0, None, 0, 0
    env = alloc.environment() if injector == "new" else dict(os.environ)
    while True:
        command = [sys.executable, "-X", "dev", os.path.abspath(__file__), "--child", injector,
                   op_name, str(first)]
        try:
            done = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True,
                                  timeout=CHILD_TIME_LIMIT)
            out, err, status = done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as timeout:
            out = timeout.stdout.decode() if isinstance(timeout.stdout, bytes) else timeout.stdout
            err, status = "", "no answer within %d s" % CHILD_TIME_LIMIT
        index = k = None
        for line in (out or "").splitlines():
            word, _, rest = line.partition(" ")
            if word == "plan":
                count, planned = map(int, rest.split())
            elif word == "point":
                index, k = map(int, rest.split())
            elif word == "reached":
                reached += 1
            elif word == "runtime":
                _, point, text = rest.split(" ", 2)
                losses.append((int(point), text))
            elif word == "finding":
                point, _, text = rest.partition(" ")
                findings.append((int(point), text))
        if status == 0 and count is not None:
            break
        if isinstance(status, int) and status < 0:
            ended = "killed by " + signal.Signals(-status).name
        else:
            ended = "ended with status %s" % status
        if index is None or count is None:
            # Died outside any point: nothing to go on from.
            findings.append((first, "%s before its first point: %s" % (ended, err.strip()[-500:])))
            break
        crashed = runtime_crash(err)
        if crashed:
            losses.append((k, crashed))
        else:
            findings.append((k, ended + cause(err)))
        if index + 1 >= planned:
            break
        first = index + 1
    if count is not None and reached == 0:
        findings.append((0, "no point reached"))
    return count or 0, planned, reached, findings, losses


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], argv[2], int(argv[3]))
        return 0
    if argv[:1] == ["--every-child"]:
        every_child(argv[1], int(argv[2]), argv[3])
        return 0
    import argparse
    parser = argparse.ArgumentParser(prog="alloc_sweep")
    parser.add_argument("--injector", choices=sorted(INJECTORS) + ["every"],
                        help="only this injector's sweep (default: new and runtime); every: "
                             "every allocation failing from the k-th on")
    parser.add_argument("--report", metavar="FILE",
                        help="also write what each sweep found to FILE (JSON)")
    parser.add_argument("names", nargs="*", metavar="NAME", help="only these operations")
    options = parser.parse_args(argv)
    injectors = [options.injector] if options.injector else list(INJECTORS)
    names = options.names or [op.name for op in OPERATIONS]
    if injectors == ["every"] and not options.names:
        names = list(EVERY)
    unknown = sorted(set(names) - {op.name for op in OPERATIONS})
    if unknown:
        print("alloc_sweep: no operation named %s" % ", ".join(unknown), file=sys.stderr)
        return 2
    if "runtime" in injectors or "every" in injectors:
        try:
            import _testcapi
            _testcapi.set_nomemory  # noqa: B018 - present in every supported version
        except (ImportError, AttributeError):
            print("alloc_sweep: this runtime has no _testcapi.set_nomemory", file=sys.stderr)
            return 2
    alloc.build()
    started = time.monotonic()
    total_points = total_findings = 0
    report = {}
    for injector in injectors:
        print("%s (CPython %s)" % (injector, sys.version.split()[0]), flush=True)
        for name in names:
            (op,) = [op for op in OPERATIONS if op.name == name]
            began = time.monotonic()
            if injector == "every":
                if name not in EVERY:
                    continue
                points, findings, losses, endings = sweep_every(name)
                total_points += points
                total_findings += len(findings)
                report.setdefault(injector, {})[name] = {
                    "points": points, "findings": findings, "the runtime's own": losses,
                    "ended": endings}
                print("  %-32s %5d points (k from %d to %d), %s%s, %.1f s" % (
                    name, points, EVERY[name][0], EVERY[name][-1],
                    "%d findings" % len(findings) if findings else "no findings",
                    ", %d the runtime's own" % len(losses) if losses else "",
                    time.monotonic() - began), flush=True)
                print("      the calls: %s" % ", ".join(
                    "%d %s" % (n, what) for what, n in sorted(endings.items())), flush=True)
                for k, text in findings:
                    print("      k=%d: %s" % (k, text), flush=True)
                for k, text in losses:
                    print("      k=%d (the runtime's own): %s" % (k, text), flush=True)
                continue
            if injector not in op.injectors:
                continue
            count, points, reached, findings, losses = sweep(injector, name)
            total_points += points
            total_findings += len(findings)
            report.setdefault(injector, {})[name] = {
                "count": count, "points": points, "reached": reached, "findings": findings,
                "the runtime's own": losses}
            spread = "" if points == count else " (spread over %d)" % count
            print("  %-32s %5d points%s, %d reached, %s%s, %.1f s" % (
                name, points, spread, reached,
                "%d findings" % len(findings) if findings else "no findings",
                ", %d the runtime's own" % len(losses) if losses else "",
                time.monotonic() - began), flush=True)
            for k, text in findings:
                print("      k=%d: %s" % (k, text), flush=True)
            for k, text in losses:
                print("      k=%d (the runtime's own): %s" % (k, text), flush=True)
    print("alloc_sweep: %d points, %d findings, %.1f s (CPython %s)" % (
        total_points, total_findings, time.monotonic() - started, sys.version.split()[0]))
    if options.report:
        with open(options.report, "w") as f:
            json.dump(report, f, indent=1)
    return 1 if total_findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
