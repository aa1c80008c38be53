"""Feature interactions of a gradient-boosted tree model.

    python examples/feature_interactions.py [DUMP] [--top N]
        [--max-depth D] [--max-deepening K] [--memory]

DUMP is a text dump with statistics, as xgboost writes it with
dump_model(path, with_stats=True); without it, a small model from
tests/data is used. The strongest interactions by gain are printed with
their cover and, where the chain starts at a tree root, the sums of the leaf
values and leaf covers below the chain's last split.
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

    model = read_model(args.dump, args.memory)
    if model is None:
        sys.exit("{}: not a text dump with statistics".format(args.dump))
    ntrees = len(model.XgbTrees)
    with tempfile.TemporaryDirectory() as tmp_dir:
        result = model.get_feature_interactions(tmp_dir, args.max_depth, args.max_deepening)

    interactions = sorted(result.interactions.values(), key=lambda fi: fi.Gain, reverse=True)
    print("{}: {} trees, {} interactions".format(args.dump, ntrees, len(interactions)))
    header = "{:>4}  {:<44} {:>12} {:>12}   {:>11} {:>10} {:>11} {:>10}"
    print(header.format("rank", "interaction", "gain", "cover",
                        "leaf val L", "cover L", "leaf val R", "cover R"))
    for rank, fi in enumerate(interactions[: args.top], 1):
        name = " | ".join(fi.Name)
        line = "{:>4}  {:<44} {:>12.4f} {:>12.2f}".format(rank, name, fi.Gain, fi.Cover)
        if fi.HasLeafStatistics:
            line += "   {:>11.5f} {:>10.2f} {:>11.5f} {:>10.2f}".format(
                fi.SumLeafValuesLeft, fi.SumLeafCoversLeft, fi.SumLeafValuesRight,
                fi.SumLeafCoversRight)
        print(line)


if __name__ == "__main__":
    main()
