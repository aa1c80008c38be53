"""Feature interactions of a gradient-boosted tree model.

    python examples/feature_interactions.py [DUMP] [--top N]
        [--max-depth D] [--max-deepening K] [--memory] [-v]

DUMP is a text dump with statistics, as xgboost writes it with
dump_model(path, with_stats=True); without it, a small model from
tests/data is used. The strongest interactions by gain are printed with
their cover and, where the chain starts at a tree root, the sums of the leaf
values and leaf covers below the chain's last split. A dump that cannot be
read, or that holds no trees, ends the run with one line naming the file and
the reason, and exit status 2. With -v the package's debug lines (the time
to collect and the time to merge) are logged on standard error. Ctrl-C ends
the run with exit status 130, after the worker processes and the temporary
folder are gone.
"""

import argparse
import logging
import os
import pickle
import secrets
import shutil
import signal
import sys
import tempfile

DEFAULT_DUMP = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data",
    "binary_named.txt",
)


def read_model(path, from_memory):
    from quorlith.sylvane import XgbModelParser

    parser = XgbModelParser()
    if not from_memory:
        return parser.get_xgb_model_from_file(path, -1)
    # The in-memory form: one text per tree, without the header lines; a
    # stretch of blank lines is no tree.
    trees, lines = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("booster"):
                trees.append("".join(lines))
                lines = []
            else:
                lines.append(line)
    trees.append("".join(lines))
    return parser.get_xgb_model_from_memory([tree for tree in trees if tree.strip()], -1)


def dump_error(exc):
    """Why a dump could not be read, in a few words."""
    if isinstance(exc, UnicodeDecodeError):
        return "not UTF-8 text ({})".format(exc.reason)
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    if isinstance(exc, KeyError):
        return "damaged dump: a tree refers to node {}, which it does not hold".format(exc.args[0])
    # The object store refuses a tree deeper than the pickler writes with a
    # PicklingError, the pickler's RecursionError its cause.
    if isinstance(exc, RecursionError) or isinstance(exc.__cause__, RecursionError):
        return "a tree is nested too deeply or loops back on itself"
    return "damaged dump: {}".format(exc)


def fail(path, reason):
    print("{}: {}".format(path, reason), file=sys.stderr)
    sys.exit(2)


def count(number, noun):
    return "{} {}{}".format(number, noun, "" if number == 1 else "s")


def at_least_one(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: {!r}".format(text)) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more, not {}".format(value))
    return value


# Folders this run made, each noted before it exists, so that the clean-up
# finds every one, however early an interrupt lands.
TEMPORARY = []


def temporary_folder():
    path = os.path.join(tempfile.gettempdir(), "feature-interactions-" + secrets.token_hex(8))
    TEMPORARY.append(path)
    try:
        os.mkdir(path, 0o700)
    except OSError:
        TEMPORARY.remove(path)  # not made, so not ours to remove
        raise
    return path


def remove_temporary():
    while TEMPORARY:
        shutil.rmtree(TEMPORARY[-1], ignore_errors=True)
        TEMPORARY.pop()


# Columns: heading, alignment, least width, separator before it.
COLUMNS = (
    ("rank", ">", 4, ""),
    ("interaction", "<", 44, "  "),
    ("gain", ">", 12, " "),
    ("cover", ">", 12, " "),
    ("leaf val L", ">", 11, "   "),
    ("cover L", ">", 10, " "),
    ("leaf val R", ">", 11, " "),
    ("cover R", ">", 10, " "),
)


def table(rows):
    """Lines of the rows under the headings, each column as wide as its
    widest cell; a row may leave out its last cells."""
    rows = [[heading for heading, _, _, _ in COLUMNS]] + rows
    widths = [max([least] + [len(row[i]) for row in rows if i < len(row)])
              for i, (_, _, least, _) in enumerate(COLUMNS)]
    return ["".join("{}{:{}{}}".format(sep, cell, align, width)
                    for cell, (_, align, _, sep), width in zip(row, COLUMNS, widths))
            for row in rows]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dump", nargs="?", default=DEFAULT_DUMP, help="text dump with statistics")
    parser.add_argument("--top", type=at_least_one, default=15,
                        help="how many interactions to print (1 or more)")
    parser.add_argument("--max-depth", type=int, default=-1,
                        help="longest chain, in splits less one (-1: no limit)")
    parser.add_argument("--max-deepening", type=int, default=0,
                        help="chains start at split children up to this level (negative: all)")
    parser.add_argument("--memory", action="store_true", help="read the dump as per-tree texts")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="log the package's debug lines (time to collect, time to merge)")
    args = parser.parse_args(argv)
    if args.verbose:
        # The package logs on the "quorlith" logger and stays silent unless
        # the application configures logging, as here.
        logging.basicConfig(format="%(name)s: %(message)s")
        logging.getLogger("quorlith").setLevel(logging.DEBUG)

    # Everything that can go wrong with the file ends in one line naming it.
    try:
        model = read_model(args.dump, args.memory)
    except (OSError, ValueError, KeyError, RecursionError) as exc:
        fail(args.dump, dump_error(exc))
    if model is None:
        fail(args.dump, "not a text dump with statistics")
    ntrees = len(model.XgbTrees)
    if ntrees == 0:
        fail(args.dump, "the dump holds no trees")
    tmp_dir = temporary_folder()
    try:
        result = model.get_feature_interactions(tmp_dir, args.max_depth, args.max_deepening)
    except (KeyError, RecursionError, pickle.PicklingError) as exc:
        # The walk, or storing the trees for the workers, meets what linking
        # let through: trees that are too deep.
        fail(args.dump, dump_error(exc))
    finally:
        remove_temporary()

    interactions = sorted(result.interactions.values(), key=lambda fi: fi.Gain, reverse=True)
    rows = []
    for rank, fi in enumerate(interactions[: args.top], 1):
        row = [str(rank), " | ".join(fi.Name), "{:.4f}".format(fi.Gain), "{:.2f}".format(fi.Cover)]
        if fi.HasLeafStatistics:
            row += ["{:.5f}".format(fi.SumLeafValuesLeft), "{:.2f}".format(fi.SumLeafCoversLeft),
                    "{:.5f}".format(fi.SumLeafValuesRight), "{:.2f}".format(fi.SumLeafCoversRight)]
        rows.append(row)
    print("{}: {}, {}".format(args.dump, count(ntrees, "tree"),
                              count(len(interactions), "interaction")))
    print("\n".join(table(rows)))
    return 0


def run(argv=None):
    """main() with Ctrl-C ending the run with exit status 130 and no traceback."""
    try:
        try:
            status = main(argv)
        finally:
            remove_temporary()
    except KeyboardInterrupt:
        # The package's pool has stopped its workers by now; a further Ctrl-C
        # must not cut short the removal of the temporary folder.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        remove_temporary()
        return 130
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    return status


if __name__ == "__main__":
    sys.exit(run())
