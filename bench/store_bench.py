"""Speed of the object store's reader against the runtime's own unpickler.

    python bench/store_bench.py [--trees N] [--rounds N] [--quick]

Run it from the repository root after `pip install .`. All figures come from
one run, as ratios:

  load       fenwix.load_obj of a pickled file against pickle.load of the
             same file, for each shape of file below: best of the rounds,
             the sides taken in turn. Target: at most 1.3x each.
             - a result: what a collection's job writes, a list of one
               FeatureInteractions, here of a generated dump of N depth-8
               trees (bench/sylvane_bench.py's generator, 1,000 trees by
               default: about 46 MB), one of whose sums is an int too large
               to pack, so that save_obj pickles it, as it does whenever a
               caller's values are not plain;
             - lists of plain values that save_obj pickles, each sized so
               that pickle.load takes a few tens of milliseconds: distinct
               strings, small ints, tuples of pairs, shared references (each
               of a thousand strings referred to again and again, so that
               most of the file is memo references), 64 KB bytes blobs and
               floats.
             Beside each, the store's loader reading the same bytes from
             memory (_sylvane_store.load_pickle) against pickle.loads of
             them: the loader alone, without the file. And for each plain
             shape, save_obj against pickle.dump, and against pickle.dump
             and pickle.load together (no target: save_obj reads each file
             back as load_obj would before linking it in).
  repeats    the store's one-step merge of a packed result file of n names
             into a result that files one record under every one of those
             names (a caller's result may share records): the time per name
             at 8,000 names against 1,000. A merge whose checks take time in
             proportion to the names has 1x; one that compares each name with
             every earlier one has about 8x. Target: at most 1.5x.

Best of 5 rounds by default. --quick takes a 100-tree dump, a tenth of each
plain shape, one round and 250 and 2,000 names: a first look, with less
steady figures.
"""

import argparse
import gc
import os
import pickle
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, HERE)

import quorlith.fenwix as fenwix  # noqa: E402
from quorlith import _sylvane_store  # noqa: E402
import quorlith.sylvane as sy  # noqa: E402
from sylvane_bench import generate_dump, parse, walk  # noqa: E402

LOAD_TARGET, REPEATS_TARGET = 1.3, 1.5


def pickled_result(tmp_dir, trees):
    """The path of a pickled result file of a `trees`-tree dump."""
    dump = os.path.join(tmp_dir, "dump.txt")
    generate_dump(dump, trees=trees)
    result = walk(sy, parse(sy, dump))
    next(iter(result.interactions.values())).Cover = 2**64  # too large to pack
    path = os.path.join(tmp_dir, "result")
    fenwix.save_obj([result], path)
    with open(path, "rb") as f:
        assert not f.read(len(_sylvane_store.MAGIC)) == _sylvane_store.MAGIC
    return path, len(result.interactions)


def pickle_load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def shared_references(n):
    texts = ["text %d" % k for k in range(1000)]
    return [texts[k % 1000] for k in range(n)]


# The plain shapes: (what save_obj stores, for n; n at full size).
SHAPES = {
    "distinct strings": (lambda n: ["name %d" % k for k in range(n)], 400_000),
    "small ints": (lambda n: [k % 200 for k in range(n)], 3_000_000),
    "tuples of pairs": (lambda n: [(k, -k) for k in range(n)], 200_000),
    "shared references": (shared_references, 3_000_000),
    "64 KB bytes blobs": (lambda n: [bytes([k % 256]) * 65536 for k in range(n)], 1000),
    "floats": (lambda n: [k * 0.25 for k in range(n)], 1_000_000),
}


def pickled_shape(tmp_dir, value):
    """The path of the pickled file save_obj writes of `value`."""
    path = os.path.join(tmp_dir, "shape")
    fenwix.save_obj(value, path)
    with open(path, "rb") as f:
        assert not f.read(len(_sylvane_store.MAGIC)) == _sylvane_store.MAGIC
    return path


def pickle_dump(value, path):
    with open(path, "wb") as f:
        pickle.dump(value, f, protocol=5)


def print_save(value, tmp_dir, rounds):
    """save_obj of `value` against pickle.dump of it: save_obj reads its file
    back as load_obj would before linking it in, so it costs about a dump
    and a load."""
    path = os.path.join(tmp_dir, "saved")
    ours, dump, load = best_of(rounds, [lambda: fenwix.save_obj(value, path),
                                        lambda: pickle_dump(value, path),
                                        lambda: pickle_load(path)])
    print("  save_obj against pickle.dump: {:.2f}x (against pickle.dump and pickle.load: "
          "{:.2f}x)".format(ours / dump, ours / (dump + load)))


def load_figures(path, rounds):
    """The best times of load_obj and pickle.load of the file `path`, and of
    the store's loader and pickle.loads of its bytes."""
    data = read_whole(path)
    return best_of(rounds, [
        lambda: fenwix.load_obj(path),
        lambda: pickle_load(path),
        lambda: _sylvane_store.load_pickle(data, pickle.UnpicklingError, False,
                                           fenwix._store._allowed_class, None),
        lambda: pickle.loads(data),
    ])


def print_load(what, figures):
    ours, theirs, from_memory, loads = figures
    ratio = ours / theirs
    print("load_obj of {}, time against pickle.load: {:.1f} ms against {:.1f} ms, {:.2f}x "
          "{}".format(what, ours * 1e3, theirs * 1e3, ratio, verdict(ratio, LOAD_TARGET)))
    print("  from memory: the store's loader {:.3f}x pickle.loads of the bytes".format(
        from_memory / loads))


def best_of(rounds, sides):
    """The best time of each of `sides` (functions), over `rounds` rounds that
    take them in turn."""
    best = [float("inf")] * len(sides)
    for _ in range(rounds):
        for k, side in enumerate(sides):
            gc.collect()
            start = time.perf_counter()
            value = side()
            best[k] = min(best[k], time.perf_counter() - start)
            del value
    return best


def repeats_case(names):
    """(packed file of `names` records, a result filing one record under each
    of those names)."""
    part = sy.FeatureInteractions()
    shared = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    shared.Gain = shared.Cover = 0.0
    into = sy.FeatureInteractions()
    for k in range(names):
        name = ("f%d" % k, "g%d" % (k % 97))
        record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
        record.Name, record.Gain, record.Cover = name, 1.0, 2.0
        part.interactions[name] = record
        into.interactions[name] = shared
    data = _sylvane_store.pack([part], fenwix._saving_classes(sy))
    assert data is not None
    return data, into


def merge_seconds(names, rounds):
    data, into = repeats_case(names)
    arguments = fenwix._unpacking(data)
    (seconds,) = best_of(rounds, [lambda: _sylvane_store.merge_into(*arguments, into)])
    assert _sylvane_store.merge_into(*arguments, into)
    return seconds


def verdict(ratio, target):
    return "(target <= {}x: {})".format(target, "meets" if ratio <= target else "below")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, help="trees in the generated dump (default 1000)")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default 5)")
    parser.add_argument("--quick", action="store_true", help="smaller files, one round")
    args = parser.parse_args()
    trees = args.trees or (100 if args.quick else 1000)
    rounds = args.rounds or (1 if args.quick else 5)
    few, many = (250, 2000) if args.quick else (1000, 8000)
    scale = 10 if args.quick else 1

    print("CPython {}, best of {} round{}".format(sys.version.split()[0], rounds,
                                                 "" if rounds == 1 else "s"))
    with tempfile.TemporaryDirectory() as tmp_dir:
        path, count = pickled_result(tmp_dir, trees)
        size = os.path.getsize(path)
        assert len(fenwix.load_obj(path)[0].interactions) == count
        print_load("a pickled result ({:.1f} MB, {} interactions)".format(size / 1e6, count),
                   load_figures(path, rounds))
        for name, (make, n) in SHAPES.items():
            value = make(n // scale)
            path = pickled_shape(tmp_dir, value)
            print_load("{} ({:,} items, {:.1f} MB)".format(
                name, n // scale, os.path.getsize(path) / 1e6), load_figures(path, rounds))
            print_save(value, tmp_dir, rounds)
            del value

    per_name = [merge_seconds(names, rounds) / names for names in (few, many)]
    ratio = per_name[1] / per_name[0]
    print("one-step merge into a result sharing one record, time per name at {} names "
          "against {}: {:.2f} us against {:.2f} us, {:.2f}x {}".format(
              many, few, per_name[1] * 1e6, per_name[0] * 1e6, ratio,
              verdict(ratio, REPEATS_TARGET)))


if __name__ == "__main__":
    main()
