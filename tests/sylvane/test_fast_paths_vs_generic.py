"""The native fast paths against the module's own generic paths, and the
caller changes that must turn them off."""

import glob
import os
import subprocess
import sys
import textwrap

import pytest

import quorlith.fenwix as fenwix
import quorlith.sylvane as sy

from .conftest import DATA_DIR, all_records, leaf, parse_tree, split, top_call, tree_text

DUMPS = sorted(glob.glob(os.path.join(DATA_DIR, "*.txt")))


def read(path):
    return sy.XgbModelParser().get_xgb_model_from_file(path, -1).XgbTrees


@pytest.mark.parametrize("path", DUMPS, ids=os.path.basename)
@pytest.mark.parametrize("limits", [(-1, -1), (0, -1), (1, 2), (2, 0)])
def test_walk_fast_equals_generic(path, limits, monkeypatch):
    max_deepening, max_depth = limits
    trees = read(path)
    fast = [all_records(top_call(sy, t, max_deepening, max_depth)) for t in trees]
    native = sy.collect_feature_interaction
    monkeypatch.setattr(sy, "collect_feature_interaction", lambda *a: native(*a))
    slow = [all_records(top_call(sy, t, max_deepening, max_depth)) for t in trees]
    assert fast == slow


@pytest.mark.parametrize("path", DUMPS, ids=os.path.basename)
def test_batch_fast_equals_generic(path, tmp_path, monkeypatch):
    trees = read(path)
    fenwix.save_obj(trees, str(tmp_path / "batch"))

    def run(dest):
        sy.collect_feature_interactions(
            trees_file=str(tmp_path / "batch"), tree_indices=list(range(len(trees))),
            dests_path=str(tmp_path / dest), pathMemo=None, currentInteraction=[],
            currentGain=0, currentCover=0, pathProbability=1.0, depth=0.0, deepening=0,
            maxDeepening=-1, maxInteractionDepth=-1, treeFeatureInteractions=None)
        (result,) = fenwix.load_obj(str(tmp_path / dest))
        return all_records(result)

    fast = run("fast")
    native = sy.collect_feature_interaction
    monkeypatch.setattr(sy, "collect_feature_interaction", lambda *a, **kw: native(*a, **kw))
    assert fast == run("slow")


STUMP = [split(0, "a", 1, 2, 2.0, 10.0), leaf(1, 0.5, 4.0), leaf(2, -0.5, 6.0)]


def test_plain_values_of_other_types_take_the_generic_path():
    tree = parse_tree(sy, *STUMP)
    tree.node.Gain = 2  # an int: the sums become ints where the runtime's would
    tree.left.node.Cover = 4
    (fi,) = top_call(sy, tree).interactions.values()
    assert (fi.Gain, type(fi.Gain), fi.SumLeafCoversLeft, type(fi.SumLeafCoversLeft)) == (
        2, int, 4.0, float)


def test_float_subclass_values_keep_their_own_arithmetic():
    class Loud(float):
        def __radd__(self, other):
            return Loud(float(other) + float(self) + 100)

    tree = parse_tree(sy, *STUMP)
    tree.node.Cover = Loud(10.0)
    (fi,) = top_call(sy, tree).interactions.values()
    assert fi.Cover == 110.0


def test_rebound_record_class_is_used(monkeypatch):
    made = []

    class Recording(sy.FeatureInteraction):
        __slots__ = ()

        def __init__(self, *args):
            made.append(args[3:6])
            super().__init__(*args)

    monkeypatch.setattr(sy, "FeatureInteraction", Recording)
    result = top_call(sy, parse_tree(sy, *STUMP))
    assert made == [(1.0, 0.0, 0)] and type(result.interactions[("a",)]) is Recording


def test_changed_node_class_is_used(monkeypatch):
    original = sy.XgbTreeNode.__init__

    def init(self):
        original(self)
        self.Extra = True

    monkeypatch.setattr(sy.XgbTreeNode, "__init__", init)
    node = sy.XgbModelParser().parse_xgb_tree_node("3:leaf=1,cover=2")
    assert list(vars(node))[-1] == "Extra" and node.IsLeaf is True
    monkeypatch.undo()
    assert "Extra" not in vars(sy.XgbModelParser().parse_xgb_tree_node("3:leaf=1,cover=2"))


def test_overridden_parser_methods_are_called(tmp_path):
    seen = []

    class Counting(sy.XgbModelParser):
        def parse_xgb_tree_node(self, line):
            seen.append(line)
            return super().parse_xgb_tree_node(line)

    path = tmp_path / "dump"
    path.write_text("booster[0]:\n" + tree_text(*STUMP))
    model = Counting().get_xgb_model_from_file(str(path), -1)
    assert len(model.XgbTrees) == 1 and seen == STUMP


def test_replaced_pattern_is_used():
    parser = sy.XgbModelParser()
    assert parser.parse_xgb_tree_node("\u0663:leaf=1,cover=2").Number == 3  # a digit elsewhere
    parser.leafRegex = sy.re.compile(r"(\d+):leaf=(.*),cover=(.*)", sy.re.ASCII)
    assert parser.parse_xgb_tree_node("\u0663:leaf=1,cover=2") is None
    parser.leafRegex = sy.re.compile(r"(\d+):LEAF=(.*),cover=(.*)")
    assert parser.parse_xgb_tree_node("3:LEAF=1,cover=2").LeafValue == 1.0


def run(body):
    code = textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_changed_node_class_is_used_after_its_versions_run_out():
    # Past about a thousand changes the runtime gives a class no version tag
    # any more (3.13): the fast path must then judge the class by itself.
    out = run("""
        import quorlith.sylvane as sy
        parse = sy.XgbModelParser().parse_xgb_tree_node
        cls, original = sy.XgbTreeNode, sy.XgbTreeNode.__init__
        for k in range(1200):
            cls.spare = k
            cls.spare
            parse("3:leaf=1,cover=2")
        del cls.spare

        def init(self):
            original(self)
            self.Extra = True

        cls.__init__ = init
        print("Extra" in vars(parse("3:leaf=1,cover=2")))
        cls.__init__ = original
        print("Extra" in vars(parse("3:leaf=1,cover=2")))
    """)
    assert out.split() == ["True", "False"]


def test_deep_input_with_a_raised_limit_ends_in_recursion_error():
    # The runtime's limit far above what a thread's stack holds natively.
    run("""
        import sys, threading
        import quorlith.sylvane as sy
        sys.setrecursionlimit(10**6)
        depth = 200000
        lines = ["%d:[f<1] yes=%d,no=%d,missing=0,gain=1,cover=1" % (i, i + 1, i + 2 * depth)
                 for i in range(depth)]
        lines += ["%d:leaf=1,cover=1" % i for i in range(depth, 3 * depth)]
        parser = sy.XgbModelParser()
        try:
            parser.get_xgb_model_from_memory(["\\n".join(lines)], -1)
        except RecursionError:
            pass
        else:
            raise AssertionError("linked")
        bottom = sy.XgbTree(parser.xgbNodeList[depth])
        for i in reversed(range(depth)):
            tree = sy.XgbTree(parser.xgbNodeList[i])
            tree.left, tree.right = bottom, sy.XgbTree(parser.xgbNodeList[i + 2 * depth])
            bottom = tree
        def walk(limits):
            try:
                result = sy.collect_feature_interaction(bottom, 0, None, [], 0, 0, 1.0, 0.0, 0,
                                                        *limits, None)
            except RecursionError:
                return "deep"
            return len(result.interactions)

        assert [walk(limits) for limits in ((-1, -1), (-1, 0), (0, 1))] == ["deep", "deep", 2]
        # A thread with a small stack stops sooner, and cleanly too.
        threading.stack_size(512 * 1024)
        seen = []
        worker = threading.Thread(target=lambda: seen.append(walk((-1, 0))))
        worker.start()
        worker.join()
        assert seen == ["deep"]
    """)


def test_nodes_and_trees_of_a_read_answer_reads_and_stores_as_vars_shows(tmp_path):
    """The file reader fills its nodes and trees in place: attribute reads,
    vars() and later stores must agree on every one of them."""
    path = tmp_path / "dump.txt"
    path.write_text("booster[0]:\n0:[f0<0.5] yes=1,no=2,missing=1,gain=3.5,cover=10\n"
                    "\t1:leaf=0.25,cover=4\n\t2:leaf=-0.5,cover=6\n")
    model = sy.XgbModelParser().get_xgb_model_from_file(str(path), -1)
    (tree,) = model.XgbTrees
    for obj in (tree, tree.left, tree.right, tree.node, tree.left.node, tree.right.node):
        assert {name: getattr(obj, name) for name in vars(obj)} == vars(obj)
    assert list(vars(tree)) == ["left", "right", "node"]
    assert list(vars(tree.node)) == ["Feature", "Gain", "Cover", "Number", "LeftChild",
                                     "RightChild", "LeafValue", "SplitValue", "IsLeaf"]
    assert (tree.node.Feature, tree.left.node.LeafValue, tree.right.node.IsLeaf) == ("f0", 0.25, True)
    tree.node.Gain = 1.0
    assert vars(tree.node)["Gain"] == 1.0
