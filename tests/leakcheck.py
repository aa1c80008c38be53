"""Repeats every public operation of the four public extension modules (the
private ones through the object store and the job pool), failure paths
included, and shows whether the process's memory stays flat.

    python tests/leakcheck.py [--rounds N] [--warmup N] [--pool-every K] [--only PART]
                              [--inject-leak] [--measure-only]

One round runs, for each module, everything a caller can do with it: every
message class through construction, dump, load and clone and each way those
fail; both readers of the tree-model parser over the real dumps in tests/data
and every way a read fails, the walk, the batch job and the driver (on an
in-process pool, and every K rounds on the package's real worker pool); each
date rule's apply and its failures; kindguard's `typed` and `is_type`. A child
process then repeats the failed start-ups of every module, which can only run
again while the module has never started up in that process.

After the warm-up rounds the script measures three things across the measured
rounds: the resident set size (which also sees memory that native code takes
with malloc or new), the interpreter's allocated memory blocks (exact for
Python objects; zero when PYTHONMALLOC=malloc) and the number of objects the
cycle collector tracks. It prints them and exits with 1 when one grew beyond
its bound.
"""

import argparse
import collections
import gc
import importlib
import json
import os
import subprocess
import sys
import tempfile
import traceback
import types

import psutil

# The modules under test, imported by import_modules(): the child process that
# repeats failed start-ups must not have started any of them.
chronex_rule = fenwix = messages = sylvane = CXtoken = None


def import_modules():
    global chronex_rule, fenwix, messages, sylvane, CXtoken
    import quorlith.chronex_rule as chronex_rule
    import quorlith.fenwix as fenwix
    import quorlith.kindguard  # noqa: F401
    import quorlith.messages as messages
    import quorlith.sylvane as sylvane
    from quorlith.chronex_token import CXtoken


DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
DUMPS = ["binary_named", "regression_plain", "multiclass_named"]

# Growth allowed over the measured rounds, whatever their number.
RSS_BOUND = 4 * 1024 * 1024
BLOCKS_BOUND = 2000
TRACKED_BOUND = 200


def expect(errors, function, *args, **kwargs):
    """Calls `function`, which must fail with one of `errors`."""
    try:
        function(*args, **kwargs)
    except errors:
        return
    raise AssertionError(f"{function!r} did not raise {errors!r}")


def deep_recursion_limit():
    """A lower limit, so that runaway inputs stop quickly."""
    return min(sys.getrecursionlimit(), 400)


# ---------------------------------------------------------------- messages


class _Probe:
    """Stands in a field: a nested record field calls its `dump`, a nested
    record-list field iterates it; a plain field is left alone."""

    kind = None

    def dump(self):
        self.kind = "one"
        return {}

    def __iter__(self):
        self.kind = "list"
        return iter(())


class MessageSchema:
    """Field lists of every message class, with each nested field's kind and
    class, found through the classes' own operations."""

    def __init__(self):
        self.classes = [value for value in vars(messages).values()
                        if isinstance(value, type) and value.__module__ == messages.__name__]
        self.fields = {}
        for cls in self.classes:
            self._learn(cls)

    @staticmethod
    def field_names(cls):
        code = cls.__init__.__code__
        return code.co_varnames[1:code.co_argcount]

    def _learn(self, cls):
        if cls in self.fields:
            return self.fields[cls]
        probes = {name: _Probe() for name in self.field_names(cls)}
        cls(**probes).dump()
        fields = []
        for name, probe in probes.items():
            nested = self._nested_class(cls, fields, name, probe.kind) if probe.kind else None
            fields.append((name, probe.kind, nested))
        self.fields[cls] = fields
        return fields

    def _nested_class(self, cls, earlier, name, kind):
        # An empty mapping fails in the nested class's load, whose traceback
        # entry ("quorlith.messages.<class>.load") follows the outer one.
        mapping = {f: self._nested_entry(k, c) for f, k, c in earlier if k}
        mapping[name] = {} if kind == "one" else [{}]
        try:
            cls.load(mapping)
        except (TypeError, KeyError) as error:
            frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)
                      if frame.name.startswith(messages.__name__ + ".")]
            nested = getattr(messages, frames[1].split(".")[2])
            self._learn(nested)
            return nested
        raise AssertionError(f"{cls.__name__}.load accepted an empty {name}")

    def _nested_entry(self, kind, cls):
        if kind == "one":
            return self.mapping(cls)
        return [self.mapping(cls), self.mapping(cls)]

    def mapping(self, cls):
        """A new record mapping of `cls`: a fresh value per plain field."""
        return {name: [name, 1.5] if kind is None else self._nested_entry(kind, nested)
                for name, kind, nested in self.fields[cls]}


def message_round(schema, keep):
    for cls in schema.classes:
        fields = schema.fields[cls]
        names = [name for name, _, _ in fields]
        record = cls.load(schema.mapping(cls))
        values = [getattr(record, name) for name in names]
        by_name = dict(zip(names, values))
        cls(*values)
        cls(**dict(reversed(by_name.items())))
        dumped = record.dump()
        keep(dumped)
        cls.load(dumped).clone().dump()
        cls.dump(record)
        cls.clone(record)
        record.load(schema.mapping(cls))

        # Constructor binding failures.
        expect(TypeError, cls, *values[:-1])
        expect(TypeError, cls, *values, None)
        expect(TypeError, cls, values[0], **by_name)
        expect(TypeError, cls, **by_name, not_a_field=1)
        # One-argument and no-keywords failures.
        expect(TypeError, record.dump, 1)
        expect(TypeError, cls.dump)
        expect(TypeError, record.clone, x=1)
        expect(TypeError, cls.load)
        expect(TypeError, cls.load, d={})
        # Refused arguments and incomplete mappings.
        expect(TypeError, cls.load, [])
        expect(TypeError, cls.load, collections.OrderedDict(schema.mapping(cls)))
        expect(TypeError, cls.load, None)
        expect((TypeError, KeyError), cls.load, {})
        bad_key = schema.mapping(cls)
        bad_key[5] = 1
        expect(TypeError, cls.load, bad_key)
        stray = schema.mapping(cls)
        stray["not a field"] = 1
        expect(TypeError, cls.load, stray)

        for name, kind, nested in fields:
            if kind is None:
                continue
            # For a list, the last entry fails after its first element has loaded.
            bad_entries = [{}] if kind == "one" else [[{}], [schema.mapping(nested), {}]]
            for entry in [None, 5] + bad_entries:
                mapping = schema.mapping(cls)
                mapping[name] = entry
                expect((TypeError, KeyError), cls.load, mapping)
            missing = schema.mapping(cls)
            del missing[name]
            expect(KeyError, cls.load, missing)
            broken = cls.load(schema.mapping(cls))
            setattr(broken, name, None)
            expect((AttributeError, TypeError), broken.dump)
            delattr(broken, name)
            expect(AttributeError, broken.dump)
            expect(AttributeError, broken.clone)

    # A name bound nowhere, and a record that holds itself.
    saved = messages.EchoStatus
    del vars(messages)["EchoStatus"]
    try:
        expect(NameError, saved(1, 2).clone)
        expect(NameError, saved.load, {"progress": 1, "message": 2})
    finally:
        vars(messages)["EchoStatus"] = saved
    column = messages.DatasetColumn.load(schema.mapping(messages.DatasetColumn))
    column.stats = column
    expect(RecursionError, column.dump)
    column.stats = None


# ----------------------------------------------------------------- sylvane

SPLIT = "{}:[{}<{}] yes={},no={},missing={},gain={},cover={}"
LEAF = "{}:leaf={},cover={}"


def split(number, feature, yes, no, gain="2.5", cover="10"):
    return SPLIT.format(number, feature, 0.5, yes, no, yes, gain, cover)


def leaf(number, value="0.5", cover="4"):
    return LEAF.format(number, value, cover)


STUMP = "\n".join([split(0, "a", 1, 2), leaf(1), leaf(2)])
# Texts (one tree each) that every reader must refuse, with what they raise;
# None for a read that returns None.
BAD_TREES = [
    ("\n".join([split(0, "a", 1, 2), leaf(1), leaf(2, value="x")]), ValueError),
    ("\n".join([split(0, "a", 1, 2, gain="1e"), leaf(1), leaf(2)]), ValueError),
    ("\n".join([split(0, "a", 1, 2), leaf(1)]), KeyError),
    ("\n".join([split(1, "a", 2, 3), leaf(2), leaf(3)]), KeyError),
    ("\n".join([split(0, "a", 0, 0), leaf(3)]), RecursionError),
    ("\n".join([split(0, "a", 1, 2), split(1, "b", 0, 2), leaf(2)]), RecursionError),
    ("\n".join([split(0, "a", 1, 2), "1:[b] no", leaf(2)]), None),
    ("\n".join(["0:leaf=1", leaf(1)]), None),
]
NODE_LINES = [leaf(3), split(4, "leaf_area", 5, 6), "7:leaf=nan,cover=inf", "junk",
              "8:[a<1] yes=1,no=2,missing=1,gain=1,cover=1", "9:[f<x] yes=1,no=2,missing=1,"
              "gain=1,cover=1", "10:leaf=1,cover=", split("\u0661", "b", 1, 2)]
JOB_KEYWORDS = dict(pathMemo=None, currentInteraction=[], currentGain=0, currentCover=0,
                    pathProbability=1.0, depth=0.0, deepening=0, maxDeepening=-1,
                    maxInteractionDepth=-1, treeFeatureInteractions=None)


class InlinePool:
    """A job pool that runs each batch at its first submission, in this process."""

    def __init__(self, **kwargs):
        self.done = set()

    def submit_tryget(self, logger, function, out, justcount, args, kwargs):
        if kwargs["dests_path"] not in self.done:
            self.done.add(kwargs["dests_path"])
            function(*args, **kwargs)

    def finish(self):
        pass


class FailingPool(InlinePool):
    def finish(self):
        raise RuntimeError("pool failed")


class Dumps:
    """The real dumps, as files and as the in-memory form, and a directory
    for the files a round writes."""

    def __init__(self, directory):
        self.directory = directory
        self.files = [os.path.join(DATA_DIR, name + ".txt") for name in DUMPS]
        self.texts = []
        for name in DUMPS:
            with open(os.path.join(DATA_DIR, name + ".json")) as f:
                self.texts.append(json.load(f))
        self.bad_files = []
        for k, (text, error) in enumerate(BAD_TREES):
            path = os.path.join(directory, f"bad{k}.txt")
            with open(path, "w") as f:
                f.write("booster[0]:\n" + text + "\n")
            self.bad_files.append((path, error))
        undecodable = os.path.join(directory, "undecodable.txt")
        with open(undecodable, "wb") as f:
            f.write(b"booster[0]:\n0:leaf=\xff\xfe,cover=1\n")
        self.bad_files.append((undecodable, ValueError))
        self.tmp = os.path.join(directory, "work")
        os.mkdir(self.tmp)


def _read_fails(read, source, error):
    if error is None:
        assert read(source, -1) is None
    else:
        expect(error, read, source, -1)


def _walk(model, max_deepening, max_depth):
    total = sylvane.FeatureInteractions()
    for k, tree in enumerate(model.XgbTrees):
        total.merge(sylvane.collect_feature_interaction(
            tree, k, [], [], 0, 0, 1.0, 0.0, 0, max_deepening, max_depth, None))
    total.get_feature_interactions_of_depth(1)
    total.get_feature_interactions_with_leaf_statistics()
    return total


def _with_pool(pool_class, action):
    ns = vars(sylvane)
    saved = ns["small_job_pool"], ns["print_debug"]
    ns["small_job_pool"], ns["print_debug"] = pool_class, _quiet
    try:
        return action()
    finally:
        ns["small_job_pool"], ns["print_debug"] = saved


def _quiet(text):
    pass


def sylvane_round(dumps, keep, real_pool):
    parser = sylvane.XgbModelParser()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(deep_recursion_limit())
    try:
        for path, texts in zip(dumps.files, dumps.texts):
            model = parser.get_xgb_model_from_file(path, -1)
            parser.get_xgb_model_from_file(path, 0)
            parser.get_xgb_model_from_memory(texts, 2)
            keep(_walk(parser.get_xgb_model_from_memory(texts, -1), -1, -1))
            _walk(model, 1, 2)
            _walk(model, 0, 0)
        for line in NODE_LINES:
            try:
                parser.parse_xgb_tree_node(line)
            except ValueError:
                pass
        for text, error in BAD_TREES:
            _read_fails(parser.get_xgb_model_from_memory, [STUMP, text], error)
        for path, error in dumps.bad_files:
            _read_fails(parser.get_xgb_model_from_file, path, error)
        expect(KeyError, parser.get_xgb_model_from_memory, [STUMP, " \n\t"], -1)
        expect((TypeError, AttributeError), parser.get_xgb_model_from_memory, [STUMP, 5], -1)
        expect(TypeError, parser.get_xgb_model_from_memory, 5, -1)
        expect(OSError, parser.get_xgb_model_from_file, os.path.join(dumps.tmp, "none"), -1)
        expect(TypeError, parser.get_xgb_model_from_file)
        expect(TypeError, sylvane.XgbModelParser, 0, 1)
        expect(TypeError, sylvane.collect_feature_interaction, None)
        expect(AttributeError, sylvane.XgbModelParser().construct_xgb_tree,
               parser.get_xgb_model_from_memory([STUMP], -1).XgbTrees[0])
    finally:
        sys.setrecursionlimit(limit)

    histogram = sylvane.SplitValueHistogram()
    histogram.add_value(0.5, 1)
    histogram.merge(histogram)
    stump = parser.get_xgb_model_from_memory([STUMP], -1)
    sylvane.FeatureInteraction([stump.XgbTrees[0].node], 1.0, 2.0, 1.0, 0, 0)
    expect(AttributeError, sylvane.FeatureInteraction, [None], 1.0, 2.0, 1.0, 0, 0)

    # The batch job, and a batch whose file is missing.
    trees_file = os.path.join(dumps.tmp, "batch")
    dests_path = os.path.join(dumps.tmp, "result")
    model = parser.get_xgb_model_from_file(dumps.files[0], -1)
    fenwix.save_obj(model.XgbTrees, trees_file)
    sylvane.collect_feature_interactions(trees_file=trees_file, dests_path=dests_path,
                                         tree_indices=list(range(len(model.XgbTrees))),
                                         **JOB_KEYWORDS)
    keep(fenwix.load_obj(dests_path))
    fenwix.remove(trees_file)
    fenwix.remove(dests_path)
    expect(OSError, sylvane.collect_feature_interactions, trees_file=trees_file,
           dests_path=dests_path, tree_indices=[0], **JOB_KEYWORDS)

    # The driver: on the in-process pool, failing, and on the real pool.
    for path in dumps.files:
        model = parser.get_xgb_model_from_file(path, -1)
        _with_pool(InlinePool, lambda: model.get_feature_interactions(dumps.tmp, -1, -1))
        model.get_feature_interactions(dumps.tmp, -1, -1)
    failing = parser.get_xgb_model_from_file(dumps.files[1], -1)
    expect(RuntimeError, _with_pool, FailingPool,
           lambda: failing.get_feature_interactions(dumps.tmp, -1, -1))
    expect(OSError, _with_pool, InlinePool, lambda: failing.get_feature_interactions(
        os.path.join(dumps.tmp, "none"), -1, -1))
    if real_pool:
        model = parser.get_xgb_model_from_file(dumps.files[1], -1)
        _with_pool(fenwix.small_job_pool, lambda: model.get_feature_interactions(
            dumps.tmp, 1, -1))
    assert not os.listdir(dumps.tmp)


# ------------------------------------------------------------ chronex_rule


class Options:
    """The date parser's options object, as the rules read it."""

    def __init__(self, allowed, numranges):
        self.allowed = allowed
        self.numranges = numranges
        self.format_rules = []


def token_options(texts, numranges=None):
    """One position per space-separated group; a leading # marks a number."""
    allowed = []
    for group in texts:
        position = []
        for text in group.split():
            kind = CXtoken.KIND_NUMBER if text.startswith("#") else CXtoken.KIND_TEXT
            position.append(CXtoken(text.lstrip("#"), kind, 1))
        allowed.append(position)
    return Options(allowed, numranges if numranges is not None else [(0, 59)] * len(allowed))


TIME = ("%H", "%I", "%M", "%S")
LAYOUT = ["#%H #%I", ":", "#%M", ":", "#%S %y", "-", "%d %m", "#%Y"]


class ScoreRefused:
    """A number possibility whose score can be read but not stored."""

    def __init__(self, text):
        vars(self).update(text=text, kind=CXtoken.KIND_NUMBER, score=1)

    def is_decorator(self):
        return False

    def __setattr__(self, name, value):
        raise RuntimeError("score refused")


def _rules():
    return [
        chronex_rule.CXDelimiterRule(TIME, ":", 1, -1),
        chronex_rule.CXDelimiterRule("%H", [":"], posscore=2),
        chronex_rule.CXLikelyRangeRule(("%H", "%S"), (0, 23), 1, -1),
        chronex_rule.CXLikelyRangeRule("%Y", (1900,), 1, -1),
        chronex_rule.CXPatternRule(("%H", ":", "%M"), 1, 1, 2, -1),
        chronex_rule.CXPatternRule(("%d", "%m"), maxdistance=2),
        chronex_rule.CXMutExclusionRule(("%H", ("%I", "%M")), 1, -1),
        chronex_rule.CXMutExclusionRule(("%y", "%Y")),
    ]


def chronex_round(keep):
    options = token_options(LAYOUT)
    for rule in _rules():
        rule.apply(options)
        rule.apply(options=token_options(LAYOUT))
        expect(AttributeError, rule.apply, object())
        expect(TypeError, rule.apply)
        expect(TypeError, rule.apply, options, options)
        refused = token_options(LAYOUT)
        refused.allowed[2] = [ScoreRefused("%M")]
        refused.allowed[4] = [ScoreRefused("%S")]
        try:
            rule.apply(refused)
        except RuntimeError:
            pass
        odd = token_options(LAYOUT, numranges=[None] * len(LAYOUT))
        odd.allowed.append(5)
        try:
            rule.apply(odd)
        except TypeError:
            pass
    keep(options)
    for make in (chronex_rule.CXDelimiterRule, chronex_rule.CXLikelyRangeRule,
                 chronex_rule.CXPatternRule, chronex_rule.CXMutExclusionRule):
        expect(TypeError, make)
        expect(TypeError, make, *range(6))
        expect(TypeError, make, ("%H",), not_an_option=1)
    likely = chronex_rule.CXLikelyRangeRule("%S", (0, 59), 1, None)
    expect(TypeError, likely.apply, token_options(LAYOUT, numranges=[(0, 99)] * len(LAYOUT)))
    expect(IndexError, likely.apply, token_options(LAYOUT, numranges=[]))

    # A position that holds itself never ends.
    first, second, middle = [], [], [CXtoken(":")]
    first.append(first)
    second.append(second)
    ns = vars(chronex_rule)
    saved = ns["CXtoken"]
    ns["CXtoken"] = types.SimpleNamespace(get_token_with_text=lambda toklist, text:
                                          toklist is middle)
    try:
        expect(RecursionError, chronex_rule.CXDelimiterRule("%H", ":", 1, 1).apply,
               Options([first, middle, second], []))
    finally:
        ns["CXtoken"] = saved
    first.clear()
    second.clear()


# --------------------------------------------------------------- kindguard


def kindguard_round(keep):
    kindguard = importlib.import_module("quorlith.kindguard")
    del sys.modules["quorlith.kindguard"]
    again = importlib.import_module("quorlith.kindguard")
    assert again.typed is kindguard.typed

    @kindguard.typed
    def scaled(values: list, factor: float) -> list:
        return [v * factor for v in values]

    keep(scaled([1.0, 2.0], 2.0))
    expect(TypeError, scaled, (1.0,), 2.0)
    expect(TypeError, scaled, [1.0], 2)
    assert kindguard.is_type([1, 2], list)
    assert not kindguard.is_type(None, int)
    import typing
    assert kindguard.is_type({"a": [1]}, typing.Dict[str, typing.List[int]])
    assert kindguard.is_type(None, typing.Optional[int])
    expect(ValueError, kindguard.is_type, 1, typing.Callable[[int], int])


# ----------------------------------------------------- failed start-ups

# Each start-up is made to fail by a stand-in dependency, at a late step
# where possible, so that most of the module has been made before it fails.
def _module(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


def _refuse():
    raise RuntimeError("typed refused")


STARTUP_FAILURES = {
    "quorlith.messages": ({"typing": _module("typing", List=list)}, ImportError),
    "quorlith.sylvane": ({"quorlith.fenwix": _module(
        "quorlith.fenwix", save_obj=1, remove=2, small_job_pool=3, load_obj=4)}, ImportError),
    "quorlith.chronex_rule": ({"quorlith.chronex_token": _module("quorlith.chronex_token")},
                              ImportError),
    "quorlith.kindguard": ({"vigilon": _module(
        "vigilon", Config=lambda **kwargs: types.SimpleNamespace(typed=_refuse))},
        RuntimeError),
}


def startup_round(keep):
    for name, (replacements, error) in STARTUP_FAILURES.items():
        saved = {key: sys.modules.get(key) for key in replacements}
        sys.modules.update(replacements)
        try:
            expect(error, importlib.import_module, name)
        finally:
            for key, value in saved.items():
                if value is None:
                    sys.modules.pop(key, None)
                else:
                    sys.modules[key] = value
        assert name not in sys.modules


# ------------------------------------------------------------- measuring


class Footprint:
    def __init__(self):
        gc.collect()
        self.rss = psutil.Process().memory_info().rss
        self.blocks = sys.getallocatedblocks()
        self.tracked = len(gc.get_objects())

    def growth(self, before):
        return {"rss": self.rss - before.rss, "blocks": self.blocks - before.blocks,
                "tracked": self.tracked - before.tracked}


def address_sanitizer_loaded():
    """The sanitizer's runtime keeps freed memory in quarantine, so the
    resident size grows under it whatever the program does."""
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


BOUNDS = {"rss": None if address_sanitizer_loaded() else RSS_BOUND,
          "blocks": BLOCKS_BOUND, "tracked": TRACKED_BOUND}


def measure(workload, rounds, warmup):
    """Growth of each measure over `rounds` after `warmup` rounds."""
    for k in range(warmup):
        workload(k)
    before = Footprint()
    for k in range(warmup, warmup + rounds):
        workload(k)
    return Footprint().growth(before)


def main_workloads(args, keep, directory):
    import_modules()
    schema = MessageSchema()
    dumps = Dumps(directory)
    return {
        "messages": lambda k: message_round(schema, keep),
        "sylvane": lambda k: sylvane_round(dumps, keep,
                                           args.pool_every > 0 and k % args.pool_every == 0),
        "chronex_rule": lambda k: chronex_round(keep),
        "kindguard": lambda k: kindguard_round(keep),
    }


def report(results, judge=True):
    """Prints the growth of each part, with a verdict when judged; answers
    whether one grew beyond its bound."""
    failed = False
    for name, growth in results.items():
        over = [key for key, value in growth.items()
                if BOUNDS[key] is not None and value > BOUNDS[key]]
        failed = failed or bool(over)
        unjudged = "" if BOUNDS["rss"] is not None or not judge else " (not judged)"
        verdict = ("  GREW: " + ", ".join(over) if over else "  flat") if judge else ""
        print(f"{name:14} rss {growth['rss'] / 1024:+9.0f} KiB{unjudged}"
              f"  blocks {growth['blocks']:+7d}"
              f"  tracked {growth['tracked']:+6d}{verdict}")
    return failed


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200, help="measured rounds per module")
    parser.add_argument("--warmup", type=int, default=None,
                        help="rounds before measuring (default: a tenth of --rounds, at least 2)")
    parser.add_argument("--pool-every", type=int, default=20,
                        help="run the real worker pool every K sylvane rounds (0: never)")
    parser.add_argument("--only", action="append", help="measure only this part (repeatable)")
    parser.add_argument("--inject-leak", action="store_true",
                        help="keep one result per operation group, to show that a leak is seen")
    parser.add_argument("--measure-only", action="store_true",
                        help="print the growth without judging it (under valgrind the "
                             "process's memory is not the program's own)")
    parser.add_argument("--startup-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.warmup is None:
        args.warmup = max(2, args.rounds // 10)
    return args


def main(argv=None):
    args = parse_args(argv)
    kept = []
    keep = kept.append if args.inject_leak else (lambda value: None)
    if args.startup_child:
        results = {"startup": measure(lambda k: startup_round(keep), args.rounds, args.warmup)}
        print(json.dumps(results))
        return 0
    with tempfile.TemporaryDirectory(prefix="leakcheck-") as directory:
        workloads = main_workloads(args, keep, directory)
        results = {name: measure(work, args.rounds, args.warmup)
                   for name, work in workloads.items() if not args.only or name in args.only}
    if not args.only or "startup" in args.only:
        results["startup"] = startup_in_child(args)
    grew = report(results, judge=not args.measure_only)
    if args.measure_only:
        print("growth measured, not judged (--measure-only)")
        return 0
    return 1 if grew else 0


def startup_in_child(args):
    command = [sys.executable, os.path.abspath(__file__), "--startup-child",
               "--rounds", str(args.rounds), "--warmup", str(args.warmup)]
    if args.inject_leak:
        command.append("--inject-leak")
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.splitlines()[-1])["startup"]


if __name__ == "__main__":
    sys.exit(main())
