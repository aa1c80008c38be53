"""Feature interactions of a gradient-boosted tree model.

    python examples/feature_interactions.py [DUMP] [--top N]
        [--max-depth D] [--max-deepening K] [--memory]

DUMP is a text dump with statistics, as xgboost writes it with
dump_model(path, with_stats=True); without it, a small model from
tests/data is used. The strongest interactions by gain are printed with
their cover and, where the chain starts at a tree root, the sums of the leaf
values and leaf covers below the chain's last split. A dump that cannot be
read ends the run with one line naming the file and the reason, and exit
status 2.
"""

import argparse
import os
import sys
import tempfile

from quorlith.sylvane import XgbModelParser

DEFAULT_DUMP = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data",
    "binary_named.txt",
)


def read_model(path, from_memory):
    parser = XgbModelParser()
    if not from_memory:
        return parser.get_xgb_model_from_file(path, -1)
    # The in-memory form: one text per tree, without the header lines.
    trees, lines = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("booster"):
                if lines:
                    trees.append("".join(lines))
                lines = []
            else:
                lines.append(line)
    if lines:
        trees.append("".join(lines))
    return parser.get_xgb_model_from_memory(trees, -1)


def dump_error(exc):
    """Why a dump could not be read, in a few words."""
    if isinstance(exc, UnicodeDecodeError):
        return "not UTF-8 text ({})".format(exc.reason)
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    if isinstance(exc, KeyError):
        return "damaged dump: a tree refers to node {}, which it does not hold".format(exc.args[0])
    if isinstance(exc, RecursionError):
        return "a tree is nested too deeply or loops back on itself"
    return "damaged dump: {}".format(exc)


def fail(path, reason):
    print("{}: {}".format(path, reason), file=sys.stderr)
    sys.exit(2)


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
    parser.add_argument("--top", type=int, default=15, help="how many interactions to print")
    parser.add_argument("--max-depth", type=int, default=-1,
                        help="longest chain, in splits less one (-1: no limit)")
    parser.add_argument("--max-deepening", type=int, default=0,
                        help="chains start at split children up to this level (negative: all)")
    parser.add_argument("--memory", action="store_true", help="read the dump as per-tree texts")
    args = parser.parse_args(argv)

    # Everything that can go wrong with the file ends in one line naming it.
    try:
        model = read_model(args.dump, args.memory)
    except (OSError, ValueError, KeyError, RecursionError) as exc:
        fail(args.dump, dump_error(exc))
    if model is None:
        fail(args.dump, "not a text dump with statistics")
    ntrees = len(model.XgbTrees)
    with tempfile.TemporaryDirectory() as tmp_dir:
        try:
            result = model.get_feature_interactions(tmp_dir, args.max_depth, args.max_deepening)
        except (KeyError, RecursionError) as exc:
            # The walk meets what linking let through: trees that are too deep.
            fail(args.dump, dump_error(exc))

    interactions = sorted(result.interactions.values(), key=lambda fi: fi.Gain, reverse=True)
    rows = []
    for rank, fi in enumerate(interactions[: args.top], 1):
        row = [str(rank), " | ".join(fi.Name), "{:.4f}".format(fi.Gain), "{:.2f}".format(fi.Cover)]
        if fi.HasLeafStatistics:
            row += ["{:.5f}".format(fi.SumLeafValuesLeft), "{:.2f}".format(fi.SumLeafCoversLeft),
                    "{:.5f}".format(fi.SumLeafValuesRight), "{:.2f}".format(fi.SumLeafCoversRight)]
        rows.append(row)
    print("{}: {} trees, {} interactions".format(args.dump, ntrees, len(interactions)))
    print("\n".join(table(rows)))


if __name__ == "__main__":
    main()
