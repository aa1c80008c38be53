"""The allocation-failure sweep: each module's main operations, run with the
k-th C++ allocation failing, for every k the operation reaches.

For each operation a child interpreter (`-X dev`, the injector of
tests/alloc/ preloaded) first counts the calls of operator new that one call
makes, then runs the call once for every k from 1 to that count with the
k-th of them failing, and checks after each point:

- the call raised MemoryError or returned its normal result;
- the recursion budget is whole (the deepest nested lists that still
  compare, measured once, still do, and one level deeper still fail);
- the reference counts of what the call was given are as before;
- the collector is enabled, no error is pending, and the thread's signal
  mask, the open descriptors and the work folder's files are as before;
- a clean call afterwards gives the same result.

A child that dies is a finding (its operation, k and signal), and the sweep
goes on from the next point in a new child. Prints a summary per operation
and exits 1 on any finding.

    python tests/alloc_sweep.py [NAME ...]    the operations named, else all
"""

import ctypes
import gc
import json
import os
import shutil
import signal
import subprocess
import sys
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

    def prepare(self, folder):
        from quorlith.messages import ROC
        return (ROC.load(record_mapping()),)

    def call(self, record):
        return record.dump()


class RecordClone(RecordDump):
    name = "records clone"

    def call(self, record):
        return record.clone()

    def outcome(self, result, args):
        return plain(result.dump())


class RecordLoad(Operation):
    name = "records load"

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

    def prepare(self, folder):
        from quorlith.sylvane import XgbModelParser
        return XgbModelParser(), small_dump_texts()

    def call(self, parser, texts):
        return parser.get_xgb_model_from_memory(texts, -1)


def small_model(trees=6):
    from quorlith.sylvane import XgbModelParser
    from tests.fenwix.support import TREE
    return XgbModelParser().get_xgb_model_from_memory([TREE] * trees, -1)


def collect(model, folder):
    """A collection with its batches run in this process."""
    import quorlith.sylvane as sy
    from tests.sylvane.conftest import SerialPool
    sy.small_job_pool = SerialPool
    sy.print_debug = lambda text: None
    return model.get_feature_interactions(folder, -1, -1)


class Collection(Operation):
    name = "collection"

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
    def __init__(self, cls_name, *arguments):
        self.name = cls_name + ".apply"
        self.cls_name = cls_name
        self.arguments = arguments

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
    RuleApply("CXMutExclusionRule", ("%H", "%I"), 1, -1),
]


def packed_value():
    """A list of the tree-model module's own objects: stored packed."""
    return list(small_model(3).XgbTrees)


def pickled_value():
    """Anything else: pickled."""
    return [{"values": [0.5, 1.5, 2.5], "name": "mine"}, (1, 2), {3, 4}]


class SaveObj(Operation):
    def __init__(self, form, make):
        self.name = "save_obj " + form
        self.make = make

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


OPERATIONS = [
    RecordDump(), RecordClone(), RecordLoad(),
    DumpFileReader(), DumpMemoryReader(),
    Collection(),
    *RULES,
    SaveObj("packed", packed_value), SaveObj("pickled", pickled_value),
    LoadObj("packed", packed_value), LoadObj("pickled", pickled_value),
    OneStepMerge(),
    RemoveNoted(),
]


# ---------------------------------------------------------------------------
# The child: one operation, its points from `first` on.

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


def process_state(folder):
    files = []
    for here, dirs, names in os.walk(folder):
        files.extend(os.path.relpath(os.path.join(here, name), folder) for name in dirs + names)
    return {
        "collector enabled": gc.isenabled(),
        "signal mask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
        "descriptors": sorted(os.listdir("/proc/self/fd"), key=int),
        "work folder": sorted(files),
    }


def error_pending():
    occurred = ctypes.pythonapi.PyErr_Occurred
    occurred.restype = ctypes.c_void_p
    try:
        return occurred() is not None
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
    """One unarmed call: its outcome."""
    args = op.prepare(folder)
    try:
        return op.outcome(op.call(*args), args)
    finally:
        op.clear(args)


def child(name, first):
    (op,) = [op for op in OPERATIONS if op.name == name]
    injector = alloc.Injector()
    folder = tempfile.mkdtemp(prefix="alloc-sweep-")
    try:
        op.setup(folder)
        expected = run_once(op, folder)
        run_once(op, folder)  # whatever a first call makes once
        args = op.prepare(folder)
        calls = injector.calls()
        op.call(*args)
        count = injector.calls() - calls
        op.clear(args)
        del args
        budget = recursion_budget()
        deepest, deeper = Nesting(budget), Nesting(budget + 1)
        print("count", count, flush=True)

        def finding(k, text):
            print("finding", k, text, flush=True)

        for k in range(first, count + 1):
            before = process_state(folder)
            args = op.prepare(folder)
            counts = reference_counts(args)
            print("point", k, flush=True)
            injector.arm(k)
            try:
                result, raised = op.call(*args), None
            except MemoryError:
                result, raised = None, MemoryError
            except BaseException as exc:  # noqa: B902 - anything else is a finding
                result, raised = None, "%s: %s" % (type(exc).__name__, exc)
            finally:
                injector.disarm()
            if raised is None:
                got = op.outcome(result, args)
                if got != expected:
                    finding(k, "returned another result")
            elif raised is not MemoryError:
                finding(k, "raised " + raised)
            result = got = None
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
                if run_once(op, folder) != expected:
                    finding(k, "a clean call afterwards returned another result")
            except BaseException as exc:
                finding(k, "a clean call afterwards raised %s: %s" % (type(exc).__name__, exc))
        print("done", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# The parent: a child per operation, a new one after each that died.

def cause(err):
    """What a dead child said of its end, if anything."""
    lines = [line.strip() for line in err.splitlines() if line.strip()]
    told = [line for line in lines if line.startswith(("Fatal Python error", "terminate called"))]
    return " (%s)" % (told or lines)[0] if lines else ""


def sweep(op_name):
    """(points, findings) of one operation."""
    findings = []
    first, count = 1, None
    env = alloc.environment()
    while True:
        command = [sys.executable, "-X", "dev", os.path.abspath(__file__), "--child", op_name,
                   str(first)]
        try:
            done = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True,
                                  timeout=CHILD_TIME_LIMIT)
            out, err, status = done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as timeout:
            out = timeout.stdout.decode() if isinstance(timeout.stdout, bytes) else timeout.stdout
            err, status = "", "no answer within %d s" % CHILD_TIME_LIMIT
        point = None
        for line in (out or "").splitlines():
            word, _, rest = line.partition(" ")
            if word == "count":
                count = int(rest)
            elif word == "point":
                point = int(rest)
            elif word == "finding":
                k, _, text = rest.partition(" ")
                findings.append((int(k), text))
        if status == 0 and count is not None:
            return count, findings
        if isinstance(status, int) and status < 0:
            ended = "killed by " + signal.Signals(-status).name
        else:
            ended = "ended with status %s" % status
        if point is None or count is None:
            # Died outside any point: nothing to go on from.
            findings.append((first, "%s before its first point: %s" % (ended, err.strip()[-500:])))
            return count or 0, findings
        findings.append((point, ended + cause(err)))
        if point >= count:
            return count, findings
        first = point + 1


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]))
        return 0
    names = argv or [op.name for op in OPERATIONS]
    unknown = sorted(set(names) - {op.name for op in OPERATIONS})
    if unknown:
        print("alloc_sweep: no operation named %s" % ", ".join(unknown), file=sys.stderr)
        return 2
    alloc.build()
    started = time.monotonic()
    total_points = total_findings = 0
    for name in names:
        points, findings = sweep(name)
        total_points += points
        total_findings += len(findings)
        print("%-28s %5d points, %s" % (name, points, "%d findings" % len(findings)
                                           if findings else "no findings"), flush=True)
        for k, text in findings:
            print("    k=%d: %s" % (k, text), flush=True)
    print("alloc_sweep: %d operations, %d points, %d findings, %.1f s (CPython %s)" % (
        len(names), total_points, total_findings, time.monotonic() - started,
        sys.version.split()[0]))
    return 1 if total_findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
