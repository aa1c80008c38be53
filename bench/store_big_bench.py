"""The object store's reader on big containers, and on keys steered against
a fixed table, against the runtime's own unpickler.

    python bench/store_big_bench.py [--scale N] [--rounds N] [--quick]

Run it from the repository root after `pip install .`. Each side reads its
file in a process of its own; its figures are its CPU time and the rise of
the process's resident memory at its peak (as tests/fuzz_store.py measures
them), the best of the rounds, the sides taken in turn. All figures are
ratios from one run:

  big      load_obj of a pickled big container of numbers against
           pickle.load of the same file, time and peak memory: a dict of
           10**7 ints to None, a set and a frozenset of 10**7 ints, a dict
           of 10**7 floats to floats, a list of 5 * 10**6 pairs of ints;
           random values, whose hashes fall anywhere: a set of 10**7
           random 63-bit ints, a set of 5 * 10**6 random floats, a dict of
           10**7 random 63-bit ints to ints; one odd key among 4 * 10**6
           ints: a set with 5.0 in place of 5, a dict with True as one key
           halfway, a frozenset with complex(7, 0) in place of 7.
           Target: at most 1.3x each, time and memory.
  steered  keys whose hashes differ but that the loader's former fixed mix
           of container and hash sent to one filter bit and one run of
           group places (tests/fenwix/work_files.py's steering_ints), 100,000
           of them: pickled in a set and as dict keys, packed as dict keys
           (load_obj), and packed as a result's names, merged into a fresh
           result by the store's one-step merge with a collection's record
           of names. Against pickle.load of the same value pickled (for the
           merge: the same result). Target: at most 3x, time.

--scale divides the sizes (default 1); --quick is --scale 10 and one round:
a first look.
"""

import argparse
import os
import pickle
import random
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[1:1] = [HERE, ROOT]

from store_bench import verdict  # noqa: E402
from tests.fenwix import work_files as work  # noqa: E402

BIG_TARGET, STEERED_TARGET = 1.3, 3.0
BIG = 10**7
STEERED = 100_000

ODD = 4 * 10**6


def random_ints(n):
    draw = random.Random(n).getrandbits
    return [draw(63) for _ in range(n)]


def random_floats(n):
    draw = random.Random(n).random
    return [draw() for _ in range(n)]


def with_one_odd_key(n, key, replaced):
    """Ints 0 to n - 1 with `key` in place of `replaced`."""
    ints = set(range(n))
    ints.discard(replaced)
    ints.add(key)
    return ints


def dict_with_true_halfway(n):
    keys = [k for k in range(n) if k != 1]
    keys.insert(n // 2, True)
    return dict.fromkeys(keys)


# name: (items at --scale 1, what makes a value of that many items)
BIG_SHAPES = {
    "a dict of ints to None": (BIG, lambda n: {k: None for k in range(n)}),
    "a set of ints": (BIG, lambda n: set(range(n))),
    "a frozenset of ints": (BIG, lambda n: frozenset(range(n))),
    "a dict of floats to floats": (BIG, lambda n: {k * 0.5: k * 0.25 for k in range(n)}),
    "a list of pairs of ints": (BIG, lambda n: [(k, -k) for k in range(n // 2)]),
    "a set of random 63-bit ints": (BIG, lambda n: set(random_ints(n))),
    "a set of random floats": (BIG // 2, lambda n: set(random_floats(n))),
    "a dict of random 63-bit ints to ints": (
        BIG, lambda n: dict(zip(random_ints(n), random_ints(n + 1)))),
    "a set of ints with 5.0 in place of 5": (ODD, lambda n: with_one_odd_key(n, 5.0, 5)),
    "a dict of ints with True as one key halfway": (ODD, dict_with_true_halfway),
    "a frozenset of ints with complex(7, 0) in place of 7": (
        ODD, lambda n: frozenset(with_one_odd_key(n, complex(7, 0), 7))),
}

# Reads argv[1] one way (argv[2]: load_obj, pickle.load or merge) and prints
# the CPU seconds and the peak rise of resident memory in bytes.
ONE_WAY = textwrap.dedent("""
    import pickle, sys
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy  # imported before, not while, a packed file is read
    from quorlith import _sylvane_store
    from tests.fuzz_store import measured

    path, way = sys.argv[1], sys.argv[2]

    def pickle_load():
        with open(path, "rb") as f:
            return pickle.load(f)

    def merge():
        # A collection's one-step merge of the file into a fresh result.
        with open(path, "rb") as f:
            arguments = fenwix._unpacking(f.read(), unshared=True)
        result = sy.FeatureInteractions()
        assert _sylvane_store.merge_into(*arguments, result, fenwix._merged_names())
        return result

    step = {"load_obj": lambda: fenwix.load_obj(path), "pickle.load": pickle_load,
            "merge": merge}[way]
    value, (seconds, peak) = measured(step)
    del value
    print(seconds, peak)
""")


def one_way(path, way):
    """(CPU seconds, peak memory rise in bytes) of reading `path` one way."""
    done = subprocess.run([sys.executable, "-c", ONE_WAY, path, way], cwd=ROOT,
                          capture_output=True, text=True, check=True)
    seconds, peak = done.stdout.split()
    return float(seconds), int(peak)


def best_of(rounds, sides):
    """The best (seconds, peak) of each (path, way) of `sides`."""
    best = [(float("inf"), float("inf"))] * len(sides)
    for _ in range(rounds):
        for k, (path, way) in enumerate(sides):
            seconds, peak = one_way(path, way)
            best[k] = (min(best[k][0], seconds), min(best[k][1], peak))
    return best


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option, text in (("--scale", "divide the sizes by this (default 1)"),
                         ("--rounds", "rounds per figure (default 3)")):
        parser.add_argument(option, type=int, help=text)
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes, one round")
    args = parser.parse_args()
    scale = args.scale or (10 if args.quick else 1)
    rounds = args.rounds or (1 if args.quick else 3)

    print("CPython {}, best of {} round{}".format(sys.version.split()[0], rounds,
                                                 "" if rounds == 1 else "s"))
    with tempfile.TemporaryDirectory() as tmp_dir:
        path = os.path.join(tmp_dir, "file")
        for name, (count, make) in BIG_SHAPES.items():
            write(path, pickle.dumps(make(count // scale), protocol=5))
            (ours, ours_peak), (theirs, theirs_peak) = best_of(
                rounds, [(path, "load_obj"), (path, "pickle.load")])
            ratio, memory = ours / theirs, ours_peak / max(theirs_peak, 1)
            print("{} ({:,} items, {:.0f} MB): load_obj against pickle.load, time {:.2f} s "
                  "against {:.2f} s, {:.2f}x {}; peak memory {:.0f} MB against {:.0f} MB, "
                  "{:.2f}x {}".format(name, count // scale, os.path.getsize(path) / 1e6, ours,
                                      theirs, ratio, verdict(ratio, BIG_TARGET),
                                      ours_peak / 1e6, theirs_peak / 1e6, memory,
                                      verdict(memory, BIG_TARGET)))

        twin = os.path.join(tmp_dir, "twin")
        n = STEERED // scale
        for form, container in work.STEERED:
            number = work.MERGED_NAMES if container == "names" else 1
            keys = work.steering_ints(n, number)
            write(path, work.holding(lambda: keys, container, form))
            write(twin, work.holding(lambda: keys, container, "pickled"))
            way = "merge" if container == "names" else "load_obj"
            (ours, _), (theirs, _) = best_of(rounds, [(path, way), (twin, "pickle.load")])
            ratio = ours / theirs
            print("{:,} ints steered against a fixed mix, {} {}, {}: {:.3f} s against "
                  "pickle.load's {:.3f} s, {:.2f}x {}".format(
                      n, form, work.PLACES[container], way, ours, theirs, ratio,
                      verdict(ratio, STEERED_TARGET)))


if __name__ == "__main__":
    main()
