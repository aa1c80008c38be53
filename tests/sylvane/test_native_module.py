"""The compiled module itself: its namespace, its classes and operations,
their argument errors, and start-up in a fresh interpreter."""

import pickle
import subprocess
import sys
import textwrap

import pytest

import quorlith.sylvane as sy

MODULE_NAMES = [
    "sys", "uuid", "math", "os", "psutil", "re", "time", "save_obj", "remove",
    "small_job_pool", "load_obj", "print_debug", "XgbModelParser", "XgbModel",
    "collect_feature_interactions", "collect_feature_interaction", "XgbTreeNode", "XgbTree",
    "FeatureInteraction", "FeatureInteractions", "SplitValueHistogram",
]

CLASS_MEMBERS = {
    "XgbModelParser": ["__init__", "construct_xgb_tree", "parse_xgb_tree_node",
                       "get_xgb_model_from_file", "get_xgb_model_from_memory"],
    "XgbModel": ["__init__", "add_tree", "get_feature_interactions"],
    "XgbTreeNode": ["__init__", "__lt__"],
    "XgbTree": ["__init__"],
    "FeatureInteraction": ["__slots__", "__init__", "__lt__"],
    "FeatureInteractions": ["__slots__", "__init__", "get_feature_interactions_of_depth",
                            "get_feature_interactions_with_leaf_statistics", "merge"],
    "SplitValueHistogram": ["__init__", "add_value", "merge"],
}


def test_namespace_holds_the_names_in_order():
    names = [k for k in vars(sy) if not k.startswith("__")]
    assert names == MODULE_NAMES
    assert sy.__doc__ is None
    import quorlith.fenwix as fenwix
    for name in ("save_obj", "remove", "small_job_pool", "load_obj", "print_debug"):
        assert getattr(sy, name) is getattr(fenwix, name)


@pytest.mark.parametrize("cls_name, members", sorted(CLASS_MEMBERS.items()))
def test_class_namespaces(cls_name, members):
    cls = getattr(sy, cls_name)
    made = ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
            "__slotnames__")  # the last one is pickling's cache
    own = [k for k in vars(cls) if k not in made and k not in getattr(cls, "__slots__", ())]
    assert own == members
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__doc__ is None and cls.__module__ == "quorlith.sylvane"
    for name in members:
        if name == "__slots__":
            continue
        op = vars(cls)[name]
        assert op.__qualname__ == cls_name + "." + name and op.__module__ == "quorlith.sylvane"
        assert op.__doc__ is None


def test_slots_and_open_classes():
    fi = sy.FeatureInteraction([], 1.0, 2.0, None, None, None)
    assert sy.FeatureInteraction.__slots__ == (
        "SplitValueHistogram", "Name", "Depth", "Gain", "Cover", "HasLeafStatistics",
        "SumLeafValuesLeft", "SumLeafCoversLeft", "SumLeafValuesRight", "SumLeafCoversRight")
    assert sy.FeatureInteractions.__slots__ == ("Count", "interactions")
    for record in (fi, sy.FeatureInteractions()):
        assert not hasattr(record, "__dict__")
        with pytest.raises(AttributeError):
            record.Other = 1
    for open_record in (sy.XgbTreeNode(), sy.XgbTree(None), sy.XgbModel(), sy.SplitValueHistogram(),
                        sy.XgbModelParser()):
        open_record.Other = 1


def test_parameters_and_defaults():
    def params(op):
        code = op.__code__
        return code.co_varnames[:code.co_argcount], op.__defaults__

    assert params(sy.XgbModelParser.__init__) == (("self", "verbosity"), (0,))
    assert params(sy.XgbModel.__init__) == (("self", "verbosity"), (0,))
    assert params(sy.FeatureInteraction.__init__) == (
        ("self", "interaction", "gain", "cover", "pathProbability", "depth", "treeIndex",
         "fScore"), (1,))
    assert params(sy.collect_feature_interaction)[0] == (
        "tree", "tree_idx", "pathMemo", "currentInteraction", "currentGain", "currentCover",
        "pathProbability", "depth", "deepening", "maxDeepening", "maxInteractionDepth",
        "treeFeatureInteractions")
    batch = sy.collect_feature_interactions.__code__
    assert batch.co_varnames[:4] == ("trees_file", "tree_indices", "dests_path", "kwargs")
    assert batch.co_flags & 0x08  # gathers further named arguments
    assert sy.collect_feature_interactions.__qualname__ == "collect_feature_interactions"


ARGUMENT_ERRORS = [
    (lambda: sy.XgbTreeNode(1), "__init__() takes exactly one argument (2 given)"),
    (lambda: sy.XgbTreeNode(x=1), "__init__() takes no keyword arguments"),
    (lambda: sy.FeatureInteractions(1, 2), "__init__() takes exactly one argument (3 given)"),
    (lambda: sy.SplitValueHistogram(a=1), "__init__() takes no keyword arguments"),
    (lambda: sy.FeatureInteractions().get_feature_interactions_with_leaf_statistics(1),
     "get_feature_interactions_with_leaf_statistics() takes exactly one argument (2 given)"),
    (lambda: sy.XgbTree(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: sy.XgbTree(1, 2), "__init__() takes exactly 2 positional arguments (3 given)"),
    (lambda: sy.XgbTree(nod=1), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: sy.XgbTree(1, other=2), "__init__() got an unexpected keyword argument 'other'"),
    (lambda: sy.XgbTree(1, node=2), "__init__() got multiple values for keyword argument 'node'"),
    (lambda: sy.XgbTree(**{1: 2, "node": 3}), "__init__() keywords must be strings"),
    (lambda: sy.XgbModel(1, 2), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: sy.XgbModelParser(0, 1), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: sy.FeatureInteraction([]),
     "__init__() takes at least 7 positional arguments (2 given)"),
    (lambda: sy.FeatureInteraction([], 1, 2, 3, 4, 5, 6, 7),
     "__init__() takes at most 8 positional arguments (9 given)"),
    (lambda: sy.XgbModel().add_tree(), "add_tree() takes exactly 2 positional arguments (1 given)"),
    (lambda: sy.XgbModel().get_feature_interactions("/tmp", -1),
     "get_feature_interactions() takes exactly 4 positional arguments (3 given)"),
    (lambda: sy.XgbModelParser().get_xgb_model_from_file(fileName="x"),
     "get_xgb_model_from_file() takes exactly 3 positional arguments (2 given)"),
    (lambda: sy.collect_feature_interaction(*range(11)),
     "collect_feature_interaction() takes exactly 12 positional arguments (11 given)"),
    (lambda: sy.collect_feature_interactions("a", "b"),
     "collect_feature_interactions() takes exactly 3 positional arguments (2 given)"),
    (lambda: sy.collect_feature_interactions("a", "b", "c", "d"),
     "collect_feature_interactions() takes exactly 3 positional arguments (4 given)"),
    (lambda: sy.collect_feature_interactions("a", "b", "c", trees_file="d"),
     "collect_feature_interactions() got multiple values for keyword argument 'trees_file'"),
    (lambda: sy.SplitValueHistogram().add_value(1),
     "add_value() takes exactly 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_failing_operation_names_itself_in_the_traceback():
    with pytest.raises(AttributeError) as info:
        sy.XgbTreeNode() < object()
    names = [entry.name for entry in info.traceback]
    assert names[-1] == "quorlith.sylvane.XgbTreeNode.__lt__"


def test_batch_job_gathers_further_named_arguments(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(sy, "load_obj", lambda path: ["tree"])
    monkeypatch.setattr(sy, "save_obj", lambda obj, path: seen.append((obj, path)))

    def walk(**kwargs):
        seen.append(kwargs)
        return "result"

    monkeypatch.setattr(sy, "collect_feature_interaction", walk)
    chain = []
    assert sy.collect_feature_interactions("f", [7], "out", currentInteraction=chain, extra=1) is None
    call, saved = seen
    assert call == {"tree": "tree", "tree_idx": 7, "currentInteraction": [], "extra": 1}
    assert call["currentInteraction"] is not chain
    assert saved == (["result"], "out")


@pytest.mark.parametrize("op", [sy.collect_feature_interactions, sy.collect_feature_interaction,
                                sy.XgbModel.get_feature_interactions])
def test_operations_pickle_by_name(op):
    assert pickle.loads(pickle.dumps(op, protocol=5)) is op


def test_node_ordering():
    nodes = []
    for number in (4, 0, 2):
        nodes.append(sy.XgbTreeNode())
        nodes[-1].Number = number
    assert [n.Number for n in sorted(nodes)] == [0, 2, 4]
    assert nodes[1] < nodes[0] and nodes[0] > nodes[1] and not nodes[0] < nodes[0]
    with pytest.raises(TypeError):
        nodes[0] <= nodes[1]


def run(body):
    code = textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_start_up_without_psutil():
    run("""
        import sys, traceback
        sys.modules["psutil"] = None
        try:
            import quorlith.sylvane
        except ImportError as exc:
            assert "psutil" in str(exc), exc
            assert traceback.extract_tb(exc.__traceback__)[-1].name == "init quorlith.sylvane"
        else:
            raise AssertionError("imported")
        assert "quorlith.sylvane" not in sys.modules
        del sys.modules["psutil"]
        import quorlith.sylvane as sy
        assert sy.psutil.cpu_count
    """)


def test_start_up_with_a_name_missing_from_fenwix():
    run("""
        import sys, types
        import quorlith.fenwix as real
        fake = types.ModuleType("quorlith.fenwix")
        for name in ("save_obj", "remove", "small_job_pool", "print_debug"):
            setattr(fake, name, getattr(real, name))
        sys.modules["quorlith.fenwix"] = fake
        try:
            import quorlith.sylvane
        except ImportError as exc:
            assert str(exc) == "cannot import name load_obj", str(exc)
        else:
            raise AssertionError("imported")
        sys.modules["quorlith.fenwix"] = real
        import quorlith.sylvane as sy
        assert sy.load_obj is real.load_obj
    """)
