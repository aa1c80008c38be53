"""Work the object store's reader lets a small file ask of the runtime.

    python bench/store_work_bench.py [--size BYTES] [--quick]

Run it from the repository root after `pip install .`. The files are
tests/fenwix/work_files.py's, each read in a process of its own, each way
measured alone there (its CPU time, and the rise of the process's resident
memory at its peak, as tests/fuzz_store.py measures them):

  work   every shape of work_files.SHAPES (keys whose hashes collide,
         plain and costly to compare, in each place keys are filed and in
         both forms; frozensets of one hash compared item by item; keys
         sharing a tuple of items slow to hash; ranges dividing big ints or
         keeping big lengths;
         nesting through references to siblings), made at --size bytes
         (100 KB by default), through load_obj and through a collection's
         merge of a job's result file replaced by it. Each way is refused
         (UnpicklingError) or read; its figure is the larger of its time
         against 0.5 s and its memory against 100 MB. Target: at most 1x
         (refused, or read, within 0.5 s and 100 MB); any other outcome
         (another error, the CPU limit) is below it whatever its figure. A
         way still working after 20 s of CPU time is stopped, and counted
         at that.
  runs   a file of MARK or of EMPTY_TUPLE opcodes, 16 MiB: load_obj's peak
         memory against pickle.load's, which keeps 8 bytes an opcode until
         it finds no value at the end. Target: at most 1.3x.
  names  result files whose names share one hash across files
         (work_files.names_across_files), merged one after another into one
         result as a collection merges them: packed, by the store's one-step
         merge; pickled, loaded, admitted and merged. 64 files of 128 names
         (as many as one container may hold of one hash), and 64 files of
         64 names; with the collection's record of
         names (which refuses more than 128 names of one hash in all), and,
         for 16 files, without it, as merges were before. Each file's merge
         in CPU time against 0.5 s. Target: every file's merge at most 1x
         with the record.

--quick makes the files 10 KB and the runs 2 MiB, and stops a way after 3 s:
a first look, which tells a runaway but not a figure near the target.
"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, ROOT)

from tests.fenwix import work_files as work  # noqa: E402

SECONDS, MEMORY = 0.5, 100 << 20
RUN_TARGET = 1.3
NAMES_FILES, NAMES_FILES_BEFORE = 64, 16

# Merges the result files argv[1] (a pickled list of their bytes) one after
# another into one result, each in its form, with the collection's record
# of names (argv[2] "record") or without; prints the CPU seconds of each
# file's merge, and "refused" when one is refused.
NAMES = textwrap.dedent("""
    import pickle, sys, time
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy
    from quorlith import _sylvane_store

    with open(sys.argv[1], "rb") as f:
        files = pickle.load(f)
    names = fenwix._merged_names() if sys.argv[2] == "record" else None
    result = sy.FeatureInteractions()
    for data in files:
        start = time.process_time()
        try:
            if data.startswith(_sylvane_store.MAGIC):
                arguments = fenwix._unpacking(data, unshared=True)
                extra = () if names is None else (names,)
                assert _sylvane_store.merge_into(*arguments, result, *extra)
            else:
                part = fenwix._store._unpickled(data, True)[0]
                if names is not None:
                    fenwix._admit_names(names, part, result)
                result.merge(part)
        except pickle.UnpicklingError:
            print("refused")
            break
        print(time.process_time() - start)
""")

# Reads argv[1] one way (argv[2]) under a CPU-time limit (argv[3] seconds)
# and a 1.5 GiB address-space limit; prints what came out, the CPU seconds
# and the peak rise of resident memory in bytes.
ONE_WAY = textwrap.dedent("""
    import os, pickle, resource, sys, tempfile
    import quorlith.fenwix as fenwix
    from tests.fuzz_store import Reader, measured

    path, way, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(path, "rb") as f:
        data = f.read()
    reader = Reader(tempfile.mkdtemp())
    reader.data = data
    with open(reader.path, "wb") as f:
        f.write(data)

    def load():
        got, exc = reader.load()
        return exc

    def run_pickle():
        try:
            with open(path, "rb") as f:
                pickle.load(f)
        except Exception as exc:
            return exc

    step = {"load_obj": load, "pickle.load": run_pickle,
            "merge": lambda: reader.collect((5,), False)}[way]
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
    spent = int(sum(resource.getrusage(resource.RUSAGE_SELF)[:2]))
    resource.setrlimit(resource.RLIMIT_CPU, (spent + limit, spent + limit))
    exc, (seconds, peak) = measured(step)
    if exc is None:
        seen = "read"
    elif isinstance(exc, pickle.UnpicklingError) or way == "pickle.load":
        seen = "refused"
    else:
        seen = type(exc).__name__
    print(seen, seconds, peak)
""")


def one_way(path, way, limit):
    """(what came out, CPU seconds, peak memory rise in bytes) of reading the
    file `path` one way; ("stopped", limit, 0) when the CPU time ran out."""
    done = subprocess.run([sys.executable, "-c", ONE_WAY, path, way, str(limit)], cwd=ROOT,
                          capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        return ("stopped" if done.returncode < 0 else "failed"), limit, 0
    seen, seconds, peak = done.stdout.split()
    return seen, float(seconds), int(peak)


def names_merges(path, files, record):
    """The CPU seconds of each file's merge, and whether one was refused."""
    with open(path, "wb") as f:
        pickle.dump(files, f)
    done = subprocess.run([sys.executable, "-c", NAMES, path, "record" if record else "none"],
                          cwd=ROOT, capture_output=True, text=True, check=True)
    lines = done.stdout.split()
    refused = bool(lines) and lines[-1] == "refused"
    return [float(line) for line in lines[:len(lines) - refused]], refused


def verdict(ratio, target, sound=True):
    """The verdict beside a figure; `sound`: the way came out as it may at
    all (refused, or read)."""
    return "(target <= {}x: {})".format(target, "meets" if sound and ratio <= target
                                        else "below")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, help="bytes per file (default 100,000)")
    parser.add_argument("--quick", action="store_true", help="small files, short limits")
    args = parser.parse_args()
    size = args.size or (10_000 if args.quick else work.LARGEST)
    limit = 3 if args.quick else 20
    run_size = (2 if args.quick else 16) << 20

    print("CPython {}, files of {:,} bytes, each way stopped after {} s of CPU time".format(
        sys.version.split()[0], size, limit))
    with tempfile.TemporaryDirectory() as tmp_dir:
        path = os.path.join(tmp_dir, "file")
        for name, make in work.SHAPES.items():
            data = make(size)
            with open(path, "wb") as f:
                f.write(data)
            for way in ("load_obj", "merge"):
                seen, seconds, peak = one_way(path, way, limit)
                ratio = max(seconds / SECONDS, peak / MEMORY)
                print("{} ({:,} bytes), {}: {} in {:.2f} s, {:.0f} MB: {:.2f}x of 0.5 s and "
                      "100 MB {}".format(name, len(data), way, seen, seconds, peak / 1e6, ratio,
                                         verdict(ratio, 1, seen in ("read", "refused"))))
        for op, name in ((b"(", "MARK"), (b")", "EMPTY_TUPLE")):
            with open(path, "wb") as f:
                f.write(work.run_of(op, run_size))
            ours, theirs = (one_way(path, way, limit) for way in ("load_obj", "pickle.load"))
            ratio = ours[2] / max(theirs[2], 1)
            print("a run of {} ({} MiB), load_obj {} at a peak of {:.0f} MB against pickle.load's "
                  "{:.0f} MB: {:.2f}x {}".format(name, run_size >> 20, ours[0], ours[2] / 1e6,
                                                  theirs[2] / 1e6, ratio,
                                                  verdict(ratio, RUN_TARGET)))
        for form in ("packed", "pickled"):
            for per_file in (work.MOST_SHARING, 64):
                what = "of {} names".format(per_file)
                made = work.names_across_files(NAMES_FILES, form, per_file)
                for record in (True, False):
                    seconds, refused = names_merges(
                        path, made if record else made[:NAMES_FILES_BEFORE], record)
                    worst = max(seconds, default=0.0)
                    print("{} result files {}, names of one hash across them, {}, {}: {} merged{}, "
                          "in {:.2f} s in all, the slowest in {:.3f} s: {:.2f}x of 0.5 s{}".format(
                              len(made) if record else NAMES_FILES_BEFORE, what, form,
                              "with the record of names" if record else "without it (as before)",
                              len(seconds), ", then one refused" if refused else "",
                              sum(seconds), worst, worst / SECONDS,
                              " " + verdict(worst / SECONDS, 1) if record else ""))


if __name__ == "__main__":
    main()
