"""Regenerates the tree-model dumps in this folder with the real xgboost package.

    python tests/data/make_dumps.py                  # the small fixtures, here
    python tests/data/make_dumps.py --bench-dir DIR  # also DIR/bench_400x8.txt

Needs xgboost and numpy (the test run itself needs neither). Every model is
trained on seeded synthetic data, with one thread, so a rerun writes the same
files. For each model two files are written: NAME.txt, the text dump with
statistics as xgboost writes it to a file (a "booster[k]:" header before each
tree), and NAME.json, the list of per-tree texts that get_dump(with_stats=True)
returns, which is the in-memory form.

The benchmark dump (400 trees of depth 8) is large, so it is not kept here.
"""

import argparse
import json
import os

import numpy as np
import xgboost as xgb

HERE = os.path.dirname(os.path.abspath(__file__))


def write_model(booster, directory, name):
    booster.dump_model(os.path.join(directory, name + ".txt"), with_stats=True)
    with open(os.path.join(directory, name + ".json"), "w") as f:
        json.dump(booster.get_dump(with_stats=True), f, indent=0)
        f.write("\n")


def train(X, y, params, rounds, feature_names=None, xgb_model=None):
    dtrain = xgb.DMatrix(X, label=y, feature_names=feature_names)
    params = dict(params, nthread=1, seed=0)
    return xgb.train(params, dtrain, rounds, xgb_model=xgb_model)


def binary_named(rng):
    """Binary classifier with named features, one of them containing "leaf"."""
    names = ["leaf_area", "stem_length", "petal.width", "root_depth", "soil_pH", "age"]
    X = rng.normal(size=(600, len(names)))
    logit = 1.5 * X[:, 0] * X[:, 1] - X[:, 2] + 0.8 * (X[:, 3] > 0.5) * X[:, 4]
    y = (logit + rng.normal(scale=0.5, size=600) > 0).astype(int)
    params = {"objective": "binary:logistic", "max_depth": 4, "eta": 0.3}
    return train(X, y, params, 12, names)


def regression_plain(rng):
    """Regression with unnamed features (f0, f1, ...). Training goes on in three
    stages: a few ordinary rounds, two rounds whose split cost (gamma) is too
    high for any split, which leaves trees of a single leaf, and then ordinary
    rounds on a new target, so that one-leaf trees stand between larger ones."""
    X = rng.normal(size=(400, 5))
    y = 2.0 * X[:, 0] + X[:, 1] * X[:, 2] + np.sin(3 * X[:, 3])
    params = {"objective": "reg:squarederror", "max_depth": 3, "eta": 0.5}
    booster = train(X, y, params, 4)
    booster = train(X, y, dict(params, gamma=1e6), 2, xgb_model=booster)
    y2 = y + 3.0 * X[:, 4] * X[:, 0]
    return train(X, y2, dict(params, gamma=0.0), 4, xgb_model=booster)


def multiclass_named(rng):
    """Three-class classifier: one tree per class and round."""
    names = ["width", "height", "depth", "weight"]
    X = rng.normal(size=(450, len(names)))
    score = np.stack([X[:, 0] + X[:, 1], X[:, 2] * X[:, 3], -X[:, 0] + 0.5 * X[:, 2]], axis=1)
    y = np.argmax(score + rng.normal(scale=0.3, size=score.shape), axis=1)
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 3, "eta": 0.3}
    return train(X, y, params, 6, names)


def bench_model(rng):
    """400 trees of depth 8, for the benchmark."""
    X = rng.normal(size=(20000, 24))
    y = (
        X[:, 0] * X[:, 1]
        + np.sin(X[:, 2] * X[:, 3])
        + X[:, 4] ** 2
        - X[:, 5] * X[:, 6] * X[:, 7]
        + 0.5 * X[:, 8:16].sum(axis=1)
        + rng.normal(scale=0.5, size=20000)
    )
    params = {"objective": "reg:squarederror", "max_depth": 8, "eta": 0.1}
    return train(X, y, params, 400)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-dir", help="also write the 400-tree depth-8 dump here")
    parser.add_argument("--bench-only", action="store_true", help="write only the bench dump")
    args = parser.parse_args()
    if not args.bench_only:
        write_model(binary_named(np.random.default_rng(1)), HERE, "binary_named")
        write_model(regression_plain(np.random.default_rng(2)), HERE, "regression_plain")
        write_model(multiclass_named(np.random.default_rng(3)), HERE, "multiclass_named")
    if args.bench_dir:
        os.makedirs(args.bench_dir, exist_ok=True)
        bench = bench_model(np.random.default_rng(4))
        bench.dump_model(os.path.join(args.bench_dir, "bench_400x8.txt"), with_stats=True)


if __name__ == "__main__":
    main()
