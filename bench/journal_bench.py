"""How the removal of what a pool worker's journal notes grows with the journal.

    python bench/journal_bench.py [--quick]

Run it from the repository root after `pip install .`. A journal notes N paths
of the worker's own and N of other processes' (files whose names were taken
already, which the removal keeps): half of those name one of the worker's own
paths, half a path of its own. Its removal (what the worker's end, or the pool
after it, does) is timed at N = 4,000 and at N = 64,000, the best of three
runs each, with the journal read from the page cache and the files there (one
in 16 of the worker's own that no other note names, which go, and every one the
other processes' notes name, which stay).

  growth   the time at 64,000 against the time at 4,000: 16 times the notes.
           Target: at most 20x (linear, with room for the sort and the
           cache). A removal that read the whole journal again for every
           256 notes took 100x to 400x.

--quick takes N = 1,000 and 16,000: a first look.
"""

import argparse
import os
import sys
import tempfile
import time

from quorlith import _fenwix_pool

TARGET = 20


def journal(folder, count):
    """A journal of `count` notes of the worker's own and `count` of other
    processes', in `folder`, and the files they name that are there."""
    own = [os.path.join(folder, "own-%07d" % k) for k in range(count)]
    foreign = own[::2][:count // 2] + [os.path.join(folder, "theirs-%07d" % k)
                                       for k in range(count - count // 2)]
    for path in own[1::16] + foreign:
        open(path, "w").close()
    path = os.path.join(folder, "journal")
    with open(path, "wb") as f:
        f.write(b"".join(os.fsencode(p) + b"\0" for p in own))
        f.write(b"".join(b"-" + os.fsencode(p) + b"\0" for p in foreign))
    return path


def seconds(count):
    best = None
    for _ in range(3):
        with tempfile.TemporaryDirectory() as folder:
            path = journal(folder, count)
            with open(path, "rb") as f:
                f.read()  # into the page cache
            start = time.perf_counter()
            _fenwix_pool.remove_noted(path)
            took = time.perf_counter() - start
            kept = sum(1 for name in os.listdir(folder) if name.startswith("own-"))
            if kept != count // 2:  # those the other processes' notes name
                raise SystemExit("journal_bench: the removal kept %d of the worker's own files"
                                 % kept)
        best = took if best is None else min(best, took)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller journals")
    args = parser.parse_args()
    small, large = (1_000, 16_000) if args.quick else (4_000, 64_000)
    print("CPython {}".format(sys.version.split()[0]))
    at_small, at_large = seconds(small), seconds(large)
    ratio = at_large / at_small
    print("removal, {:,} + {:,} notes: {:.4f} s; {:,} + {:,} notes: {:.4f} s: {:.1f}x "
          "(target <= {}x: {})".format(small, small, at_small, large, large, at_large, ratio,
                                       TARGET, "meets" if ratio <= TARGET else "below"))


if __name__ == "__main__":
    main()
