"""Plain-Python model of quorlith.sylvane, written step for step.

The native module must give the same models and the same interaction records
(names, order, sums bit for bit) as this module does. It keeps the mended
behaviours the native module has: a leaf line is recognised by its own pattern
before the split pattern is tried, a file read with maxTrees 0 keeps its last
tree, a split node of cover 0 does not fail the walk, a processor count of None
counts as 1, and a collection that fails leaves no result and no temporary
file behind.

Batches are stored with plain pickle here: the package's object store only
restores the package's own classes, and these classes live in the tests.
"""

import sys
import uuid
import math
import os
import psutil
import re
import time
import pickle

from quorlith.fenwix import remove, small_job_pool, print_debug


def save_obj(obj, path):
    with open(path, "xb") as f:
        pickle.dump(obj, f, protocol=5)


def load_obj(path):
    with open(path, "rb") as f:
        return pickle.load(f)


LEAF_PATTERN = r"(\d+):leaf=(.*),cover=(.*)"
SPLIT_PATTERN = r"(\d+):\[(.*)<(.+)\]\syes=(.*),no=(.*),missing=.*,gain=(.*),cover=(.*)"


class XgbModelParser:
    def __init__(self, verbosity=0):
        self._verbosity = verbosity
        self.nodeRegex = re.compile(SPLIT_PATTERN)
        self.leafRegex = re.compile(LEAF_PATTERN)

    def construct_xgb_tree(self, tree):
        if tree.node.LeftChild is not None:
            tree.left = XgbTree(self.xgbNodeList[tree.node.LeftChild])
            self.construct_xgb_tree(tree.left)
        if tree.node.RightChild is not None:
            tree.right = XgbTree(self.xgbNodeList[tree.node.RightChild])
            self.construct_xgb_tree(tree.right)

    def parse_xgb_tree_node(self, line):
        node = XgbTreeNode()
        # The leaf pattern decides first, so that a feature name containing
        # "leaf" still reads as a split.
        match = self.leafRegex.match(line)
        if match is not None:
            node.Number = int(match.group(1))
            node.LeafValue = float(match.group(2))
            node.Cover = float(match.group(3))
            node.IsLeaf = True
            return node
        match = self.nodeRegex.match(line)
        if match is None:
            return None
        node.Number = int(match.group(1))
        node.Feature = match.group(2)
        node.SplitValue = float(match.group(3))
        node.LeftChild = int(match.group(4))
        node.RightChild = int(match.group(5))
        node.Gain = float(match.group(6))
        node.Cover = float(match.group(7))
        node.IsLeaf = False
        return node

    def _close_tree(self, xgbModel):
        tree = XgbTree(self.xgbNodeList[0])
        self.construct_xgb_tree(tree)
        xgbModel.add_tree(tree)

    def _has_tree(self):
        # A lone node 0 (a one-leaf tree) does not count as a tree here.
        return any(number != 0 for number in self.xgbNodeList)

    def get_xgb_model_from_file(self, fileName, maxTrees):
        xgbModel = XgbModel(self._verbosity)
        self.xgbNodeList = {}
        numTree = 0
        with open(fileName, "r") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("booster"):
                    if self._has_tree():
                        numTree += 1
                        if self._verbosity >= 2:
                            sys.stdout.write("Constructing tree #{}\n".format(numTree))
                        self._close_tree(xgbModel)
                        self.xgbNodeList = {}
                        if numTree == maxTrees:
                            if self._verbosity >= 1:
                                print("maxTrees reached")
                            break
                    continue
                node = self.parse_xgb_tree_node(line)
                if node is None:
                    return None
                self.xgbNodeList[node.Number] = node
            # maxTrees 0 sets no limit, as in the memory reader.
            if self._has_tree() and (maxTrees <= 0 or numTree < maxTrees):
                numTree += 1
                if self._verbosity >= 2:
                    sys.stdout.write("Constructing tree #{}\n".format(numTree))
                self._close_tree(xgbModel)
                self.xgbNodeList = {}
        return xgbModel

    def get_xgb_model_from_memory(self, dump, maxTrees):
        xgbModel = XgbModel(self._verbosity)
        self.xgbNodeList = {}
        numTree = 0
        for tree_text in dump:
            self.xgbNodeList = {}
            for line in tree_text.split("\n"):
                line = line.strip()
                if not line:
                    continue
                node = self.parse_xgb_tree_node(line)
                if node is None:
                    return None
                self.xgbNodeList[node.Number] = node
            numTree += 1
            self._close_tree(xgbModel)
            if numTree == maxTrees:
                break
        return xgbModel


class XgbModel:
    def __init__(self, verbosity=0):
        self._verbosity = verbosity
        self.XgbTrees = []
        self._treeIndex = 0
        self._maxDeepening = 0
        self._maxInteractionDepth = 0
        self._xgb_feature_interactions = None

    def add_tree(self, tree):
        self.XgbTrees.append(tree)

    def get_feature_interactions(self, tmp_dir, maxInteractionDepth, maxDeepening):
        if self._xgb_feature_interactions is not None:
            return self._xgb_feature_interactions
        # The result is kept locally and stored on the model only on success.
        result = FeatureInteractions()
        self._maxInteractionDepth = maxInteractionDepth
        self._maxDeepening = maxDeepening
        if self._verbosity >= 1:
            if self._maxInteractionDepth == -1:
                print_debug("Collecting feature interactions")
            else:
                print_debug(
                    "Collecting feature interactions up to depth {}".format(
                        self._maxInteractionDepth
                    )
                )
        tree_files = []
        dest_paths = []
        trees = self.XgbTrees
        trees_taken = False
        try:
            ntrees = len(trees)
            pool = small_job_pool(logger=None, shutdown=True, terminate=True, kill=True)
            t0 = time.time()
            cpus = psutil.cpu_count()
            if cpus is None:
                cpus = 1
            q = ntrees / (cpus * 4)
            m = 5 if 5 > q else q
            s = m if m < ntrees else ntrees
            trees_per_batch = math.ceil(s)
            batches = []
            i = 0
            while i < ntrees:
                j = min(ntrees, i + trees_per_batch)
                tree_file = os.path.join(tmp_dir, str(uuid.uuid4()))
                tree_files.append(tree_file)
                save_obj(trees[i:j], tree_file)
                dest_paths.append(os.path.join(tmp_dir, str(uuid.uuid4())))
                batches.append((i, j))
                i = j
            del self.XgbTrees
            trees_taken = True
            for justcount in (True, False):
                for k, (i, j) in enumerate(batches):
                    if self._verbosity >= 2:
                        print_debug(
                            "collecting feature interactions for trees %d ... %d" % (i, j)
                        )
                    mykwargs = {
                        "trees_file": tree_files[k],
                        "tree_indices": list(range(i, j)),
                        "dests_path": dest_paths[k],
                        "pathMemo": None,
                        "currentInteraction": [],
                        "currentGain": 0,
                        "currentCover": 0,
                        "pathProbability": 1.0,
                        "depth": 0.0,
                        "deepening": 0,
                        "maxDeepening": self._maxDeepening,
                        "maxInteractionDepth": self._maxInteractionDepth,
                        "treeFeatureInteractions": None,
                    }
                    pool.submit_tryget(
                        logger=None,
                        function=collect_feature_interactions,
                        out=[],
                        justcount=justcount,
                        args=(),
                        kwargs=mykwargs,
                    )
            pool.finish()
            t1 = time.time()
            print_debug("time to collect: %.5g" % (t1 - t0))
            for tree_file in tree_files:
                remove(tree_file)
            tree_files = []
            t0 = time.time()
            while dest_paths:
                dest_path = dest_paths[0]
                for fi in load_obj(dest_path):
                    result.merge(fi)
                remove(dest_path)
                dest_paths.pop(0)
            t1 = time.time()
            print_debug("time to merge: %.5g" % (t1 - t0))
        except BaseException:
            for path in tree_files + dest_paths:
                if os.path.exists(path):
                    try:
                        os.remove(path)
                    except OSError:
                        pass
            if trees_taken:
                self.XgbTrees = trees
            raise
        self._xgb_feature_interactions = result
        if self._verbosity >= 1:
            print(
                "{} feature interactions have been collected.".format(
                    len(self._xgb_feature_interactions.interactions)
                )
            )
        return self._xgb_feature_interactions


def collect_feature_interactions(trees_file, tree_indices, dests_path, **kwargs):
    trees = load_obj(trees_file)

    def collect(i):
        call_kwargs = dict(kwargs)
        call_kwargs["currentInteraction"] = list(kwargs["currentInteraction"])
        return collect_feature_interaction(
            tree=trees[i], tree_idx=tree_indices[i], **call_kwargs
        )

    result = collect(0)
    for i in range(1, len(tree_indices)):
        result.merge(collect(i))
    save_obj([result], dests_path)


def _child_probability(pathProbability, childCover, parentCover):
    # Never used beyond the record constructor; a split of cover 0 gives 0.0.
    try:
        return pathProbability * (childCover / parentCover)
    except ZeroDivisionError:
        return 0.0


def collect_feature_interaction(
    tree,
    tree_idx,
    pathMemo,
    currentInteraction,
    currentGain,
    currentCover,
    pathProbability,
    depth,
    deepening,
    maxDeepening,
    maxInteractionDepth,
    treeFeatureInteractions,
):
    if treeFeatureInteractions is None:
        treeFeatureInteractions = FeatureInteractions()
    if tree.node.IsLeaf:
        return treeFeatureInteractions
    if pathMemo is None:
        pathMemo = []

    currentInteraction.append(tree.node)
    currentGain += tree.node.Gain
    currentCover += tree.node.Cover

    pathProbabilityLeft = _child_probability(
        pathProbability, tree.left.node.Cover, tree.node.Cover
    )
    pathProbabilityRight = _child_probability(
        pathProbability, tree.right.node.Cover, tree.node.Cover
    )

    fi = FeatureInteraction(
        currentInteraction, currentGain, currentCover, pathProbability, depth, tree_idx, 1
    )

    if depth < maxDeepening or maxDeepening < 0:
        collect_feature_interaction(
            tree.left, tree_idx, pathMemo, [], 0.0, 0.0, pathProbabilityLeft,
            depth + 1, deepening + 1, maxDeepening, maxInteractionDepth,
            treeFeatureInteractions,
        )
        collect_feature_interaction(
            tree.right, tree_idx, pathMemo, [], 0.0, 0.0, pathProbabilityRight,
            depth + 1, deepening + 1, maxDeepening, maxInteractionDepth,
            treeFeatureInteractions,
        )

    pathString = ",".join(str(node.Number) for node in currentInteraction)

    if fi.Name not in treeFeatureInteractions.interactions:
        treeFeatureInteractions.interactions[fi.Name] = fi
        pathMemo.append(pathString)
    else:
        if pathString in pathMemo:
            return treeFeatureInteractions
        pathMemo.append(pathString)
        stored = treeFeatureInteractions.interactions[fi.Name]
        stored.Gain += currentGain
        stored.Cover += currentCover
        stored.SplitValueHistogram.merge(fi.SplitValueHistogram)

    if len(currentInteraction) - 1 == maxInteractionDepth:
        return treeFeatureInteractions

    if deepening == 0:
        stored = treeFeatureInteractions.interactions[fi.Name]
        if tree.left.node.IsLeaf:
            stored.SumLeafValuesLeft += tree.left.node.LeafValue
            stored.SumLeafCoversLeft += tree.left.node.Cover
            stored.HasLeafStatistics = True
        if tree.right.node.IsLeaf:
            stored.SumLeafValuesRight += tree.right.node.LeafValue
            stored.SumLeafCoversRight += tree.right.node.Cover
            stored.HasLeafStatistics = True

    collect_feature_interaction(
        tree.left, tree_idx, pathMemo, list(currentInteraction), currentGain,
        currentCover, pathProbabilityLeft, depth + 1, deepening, maxDeepening,
        maxInteractionDepth, treeFeatureInteractions,
    )
    collect_feature_interaction(
        tree.right, tree_idx, pathMemo, list(currentInteraction), currentGain,
        currentCover, pathProbabilityRight, depth + 1, deepening, maxDeepening,
        maxInteractionDepth, treeFeatureInteractions,
    )

    if depth == 0 and deepening == 0:
        return treeFeatureInteractions
    return None


class XgbTreeNode:
    def __init__(self):
        self.Feature = ""
        self.Gain = 0.0
        self.Cover = 0.0
        self.Number = -1
        self.LeftChild = None
        self.RightChild = None
        self.LeafValue = 0.0
        self.SplitValue = 0.0
        self.IsLeaf = False

    def __lt__(self, other):
        return self.Number < other.Number


class XgbTree:
    def __init__(self, node):
        self.left = None
        self.right = None
        self.node = node


class FeatureInteraction:
    __slots__ = (
        "SplitValueHistogram",
        "Name",
        "Depth",
        "Gain",
        "Cover",
        "HasLeafStatistics",
        "SumLeafValuesLeft",
        "SumLeafCoversLeft",
        "SumLeafValuesRight",
        "SumLeafCoversRight",
    )

    def __init__(self, interaction, gain, cover, pathProbability, depth, treeIndex, fScore=1):
        self.SplitValueHistogram = SplitValueHistogram()
        features = []
        for node in interaction:
            features.append(node.Feature)
        features.sort()
        self.Name = tuple(features)
        self.Depth = len(interaction) - 1
        self.Gain = gain
        self.Cover = cover
        self.HasLeafStatistics = False
        self.SumLeafValuesLeft = 0.0
        self.SumLeafCoversLeft = 0.0
        self.SumLeafValuesRight = 0.0
        self.SumLeafCoversRight = 0.0

    def __lt__(self, other):
        return self.Name < other.Name


class FeatureInteractions:
    __slots__ = ("Count", "interactions")

    def __init__(self):
        self.Count = 0
        self.interactions = {}

    def get_feature_interactions_of_depth(self, depth):
        selected = []
        for key in self.interactions.keys():
            fi = self.interactions[key]
            if fi.Depth == depth:
                selected.append(fi)
        return selected

    def get_feature_interactions_with_leaf_statistics(self):
        selected = []
        for key in self.interactions.keys():
            fi = self.interactions[key]
            if fi.HasLeafStatistics:
                selected.append(fi)
        return selected

    def merge(self, other):
        for key in other.interactions.keys():
            fi = other.interactions[key]
            if key not in self.interactions:
                self.interactions[key] = fi
            else:
                this = self.interactions[key]
                this.Gain += fi.Gain
                this.Cover += fi.Cover


class SplitValueHistogram:
    def __init__(self):
        self.values = {}

    def add_value(self, splitValue, count):
        if splitValue not in self.values:
            self.values[splitValue] = 0
        self.values[splitValue] += count

    def merge(self, histogram):
        for key in histogram.values.keys():
            self.add_value(key, histogram.values[key])
