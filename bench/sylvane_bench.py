"""Speed of quorlith.sylvane against the plain-Python model in tests/sylvane.

    python bench/sylvane_bench.py                 # a generated 400-tree depth-8 dump
    python bench/sylvane_bench.py --dump FILE     # any text dump, e.g. one written by
                                                  # tests/data/make_dumps.py --bench-dir DIR

Run it from the repository root after `pip install .`; it imports the
installed package and the reference from the tests folder. All figures come
from one run, so the ratios compare like with like on the same machine:

  parse       get_xgb_model_from_file on the dump
  walk        collect_feature_interaction over every tree, maxDeepening -1 and
              maxInteractionDepth -1, per-tree results merged in tree order
  collection  XgbModel.get_feature_interactions end to end (batch files, job
              pool, merge), maxDeepening -1 and maxInteractionDepth -1
  processes   the native collection with the batches sized for 1, 2 and all
              logical processors and a pool of that many workers

Without --dump the dump is generated from a seeded random source in the text
form xgboost writes (a "booster[k]:" header per tree, tab indentation, node
numbers given breadth first, numbers with up to nine significant digits);
the trees are grown to depth 8 with about 160 splits each, which is what
xgboost makes of a regression on a few dozen features with max_depth 8.
"""

import argparse
import gc
import os
import random
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, os.path.dirname(HERE))

import quorlith.sylvane as native  # noqa: E402
from tests.sylvane import reference  # noqa: E402

# probability that a node at each depth splits, for depths 0 to 7
SPLIT_CHANCE = [1.0, 1.0, 1.0, 1.0, 1.0, 0.9, 0.8, 0.65]


def generate_tree(rng, features, depth_limit, rows):
    nodes = {0: {"depth": 0, "cover": rows}}
    queue = [0]
    next_number = 1
    while queue:
        number = queue.pop(0)
        node = nodes[number]
        depth = node["depth"]
        chance = SPLIT_CHANCE[depth] if depth < len(SPLIT_CHANCE) else 0.0
        if depth < depth_limit and node["cover"] >= 2 and rng.random() < chance:
            left_cover = max(1, min(node["cover"] - 1, round(node["cover"] * rng.uniform(0.05, 0.95))))
            node.update(
                feature=rng.choice(features), value=rng.gauss(0.0, 1.0),
                gain=rng.expovariate(1.0) * node["cover"] / rows * 50.0,
                yes=next_number, no=next_number + 1,
            )
            nodes[next_number] = {"depth": depth + 1, "cover": left_cover}
            nodes[next_number + 1] = {"depth": depth + 1, "cover": node["cover"] - left_cover}
            queue += [next_number, next_number + 1]
            next_number += 2
        else:
            node["leaf"] = rng.gauss(0.0, 0.05)
    lines = []

    def write(number):
        node = nodes[number]
        indent = "\t" * node["depth"]
        if "leaf" in node:
            lines.append("{}{}:leaf={:.9g},cover={}".format(indent, number, node["leaf"], node["cover"]))
            return
        lines.append("{}{}:[{}<{:.9g}] yes={},no={},missing={},gain={:.9g},cover={}".format(
            indent, number, node["feature"], node["value"], node["yes"], node["no"], node["no"],
            node["gain"], node["cover"]))
        write(node["yes"])
        write(node["no"])

    write(0)
    return lines


def generate_dump(path, trees=400, depth=8, seed=20240601):
    rng = random.Random(seed)
    features = ["f{}".format(k) for k in range(24)]
    with open(path, "w") as f:
        for k in range(trees):
            f.write("booster[{}]:\n".format(k))
            f.write("\n".join(generate_tree(rng, features, depth, 20000)))
            f.write("\n")


def timed(function, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def parse(module, path):
    return module.XgbModelParser().get_xgb_model_from_file(path, -1)


def walk(module, model):
    total = module.FeatureInteractions()
    for k, tree in enumerate(model.XgbTrees):
        total.merge(module.collect_feature_interaction(
            tree, k, None, [], 0, 0, 1.0, 0.0, 0, -1, -1, None))
    return total


class Workers:
    """Sizes the batches for a given processor count (the module's psutil name)
    and makes the package's pool with that many workers."""

    def __init__(self, module, processes):
        self.module, self.processes = module, processes

    def __enter__(self):
        self.saved = self.module.psutil, self.module.small_job_pool
        fake = types.SimpleNamespace(cpu_count=lambda: self.processes)
        make_pool = self.saved[1]
        processes = self.processes

        def small_job_pool(**kwargs):
            return make_pool(processes=processes, **kwargs)

        self.module.psutil, self.module.small_job_pool = fake, small_job_pool
        return self

    def __exit__(self, *exc):
        self.module.psutil, self.module.small_job_pool = self.saved


def collection(module, path, tmp_dir, processes=None):
    model = parse(module, path)
    start = time.perf_counter()
    if processes is None:
        result = model.get_feature_interactions(tmp_dir, -1, -1)
    else:
        with Workers(module, processes):
            result = model.get_feature_interactions(tmp_dir, -1, -1)
    return time.perf_counter() - start, result


def quiet_debug(module):
    module.print_debug = lambda text: None


def check_dump(path):
    """Ends the run in one line, with exit status 2, for a dump that cannot be
    read or holds no trees."""
    try:
        model = parse(native, path)
    except (OSError, ValueError, KeyError, RecursionError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else "{}: {}".format(
            type(exc).__name__, exc)
    else:
        if model is not None and model.XgbTrees:
            return
        reason = "not a text dump with statistics" if model is None else "the dump holds no trees"
    print("{}: {}".format(path, reason), file=sys.stderr)
    sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", help="a text dump to use instead of the generated one")
    parser.add_argument("--repeat", type=int, default=3, help="native runs per figure (best taken)")
    args = parser.parse_args()

    quiet_debug(native)
    quiet_debug(reference)
    with tempfile.TemporaryDirectory() as tmp_dir:
        path = args.dump
        if path is None:
            path = os.path.join(tmp_dir, "bench_400x8.txt")
            generate_dump(path)
        check_dump(path)
        size = os.path.getsize(path)

        t_ref_parse, ref_model = timed(lambda: parse(reference, path), 1)
        t_nat_parse, nat_model = timed(lambda: parse(native, path), args.repeat)
        ntrees = len(nat_model.XgbTrees)
        print("dump: {} ({} trees, {:.1f} MB)".format(path, ntrees, size / 1e6))
        print("{:<40}{:>12}{:>12}{:>9}".format("", "reference s", "native s", "ratio"))

        def row(label, t_ref, t_nat, target=None):
            ratio = t_ref / t_nat
            goal = "" if target is None else "  (target {}x: {})".format(
                target, "meets" if ratio >= target else "below")
            print("{:<40}{:>12.3f}{:>12.4f}{:>8.1f}x{}".format(label, t_ref, t_nat, ratio, goal))

        row("parse a file", t_ref_parse, t_nat_parse, 5)

        t_ref_walk, ref_walk = timed(lambda: walk(reference, ref_model), 1)
        t_nat_walk, nat_walk = timed(lambda: walk(native, nat_model), args.repeat)
        assert len(ref_walk.interactions) == len(nat_walk.interactions)
        row("walk, all trees, no limits", t_ref_walk, t_nat_walk, 30)
        # The pool's workers are forked: leave them a heap without the models
        # above, or their garbage collections walk those too.
        del ref_model, nat_model, ref_walk, nat_walk
        gc.collect()

        cpus = native.psutil.cpu_count() or 1
        t_ref_all, ref_result = collection(reference, path, tmp_dir)
        t_nat_all = min(collection(native, path, tmp_dir)[0] for _ in range(args.repeat))
        row("get_feature_interactions, end to end", t_ref_all, t_nat_all, 10)
        print("  ({} interactions, {} logical processors)".format(len(ref_result.interactions), cpus))

        print("native end to end by processes:")
        counts = sorted({1, 2, cpus})
        figures = {}
        for count in counts:
            figures[count] = min(
                collection(native, path, tmp_dir, count)[0] for _ in range(args.repeat))
        for count in counts:
            print("  {:>3} process{:<3}{:>10.4f} s   {:>6.1f}x the reference at {} processes, "
                  "{:.2f}x one process".format(count, "" if count == 1 else "es", figures[count],
                                                t_ref_all / figures[count], cpus,
                                                figures[1] / figures[count]))


if __name__ == "__main__":
    main()
