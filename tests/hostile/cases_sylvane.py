"""The tree-model module with caller code run in the middle of a read, a walk,
a batch job or a collection."""
import os
import textwrap

from tests.hostile import Case
from tests.hostile.cases_messages import FINALISER_INSIDE

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Shared by the scripts below: small trees, a key that runs caller code when a
# lookup of the attribute name it shadows compares with it, and the tests' job
# pool that runs the batches in this process.
TREES = """
import quorlith.sylvane as sy
sys.path.insert(0, %r)
from tests.sylvane.conftest import SerialPool, leaf, split

STUMP = [split(0, "a", 1, 2, 2.0, 10.0), leaf(1, 0.5, 4.0), leaf(2, -0.5, 6.0)]
TWO_LEVELS = [split(0, "a", 1, 2, 2.0, 10.0), split(1, "b", 3, 4, 1.0, 4.0),
              leaf(2, -0.5, 6.0), leaf(3, 0.25, 1.0), leaf(4, 0.75, 3.0)]

def parse(lines):
    model = sy.XgbModelParser().get_xgb_model_from_memory(["\\n".join(lines) + "\\n"], -1)
    (tree,) = model.XgbTrees
    return tree

class Shadow:
    # Hashes as the attribute `name`; the first comparison once armed runs
    # `action`.
    def __init__(self, name):
        self.hash, self.action = hash(name), None
    def __hash__(self):
        return self.hash
    def __eq__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return False

def shadow_first(obj, name, action):
    # The shadowing key comes first in obj's attributes, so that every lookup
    # of `name` compares with it before it finds the attribute itself.
    key = Shadow(name)
    attrs = {key: None}
    attrs.update(vars(obj))
    obj.__dict__ = attrs
    key.action = action

def walk(tree, chain):
    return sy.collect_feature_interaction(tree, 0, None, chain, 0, 0, 1.0, 0.0, 0, 0, -1, None)

def job_keywords():
    return dict(pathMemo=None, currentInteraction=[], currentGain=0, currentCover=0,
                pathProbability=1.0, depth=0.0, deepening=0, maxDeepening=0,
                maxInteractionDepth=-1, treeFeatureInteractions=None)

def names(result):
    return sorted(result.interactions)
""" % REPOSITORY

# A shadowing key put before the module's own `name` in the module namespace,
# so that every lookup of `name` there compares with it first.
MODULE_SHADOW = """
def shadow_in_module(name, action):
    namespace = vars(sy)
    value = namespace.pop(name)
    key = Shadow(name)
    namespace[key] = None
    namespace[name] = value
    key.action = action
    return key
"""

CASES = [
    Case("walk-root-node-replaced-while-copied", TREES + """
tree = parse(STUMP)
def replace_root():
    tree.node = sy.XgbTreeNode()
shadow_first(tree.node, "IsLeaf", replace_root)
chain = []
result = walk(tree, chain)
gc.collect()
assert len(chain) == 1 and chain[0] is tree.node, chain
assert chain[0].Feature == "" and chain[0].Number == -1
assert names(result) == [("",)]
"""),
    Case("batch-tree-list-emptied-while-copied", TREES + """
trees = [parse(STUMP), parse(TWO_LEVELS)]
shadow_first(trees[0].node, "IsLeaf", trees.clear)
saved = []
sy.load_obj = lambda path: trees
sy.save_obj = lambda obj, path: saved.append(obj)
raises(IndexError, sy.collect_feature_interactions, "trees", [0, 1], "dest", **job_keywords())
gc.collect()
assert trees == [] and saved == []
"""),
    Case("collection-caller-code-sees-the-collector-on", TREES + """
import tempfile
seen = []
real_load, real_remove = sy.load_obj, sy.remove
def load_obj(path):
    seen.append(("load_obj", gc.isenabled()))
    return real_load(path)
def remove(path):
    seen.append(("remove", gc.isenabled()))
    return real_remove(path)
def merge(self, other):
    seen.append(("merge", gc.isenabled()))
    return real_merge(self, other)
real_merge = sy.FeatureInteractions.merge
sy.FeatureInteractions.merge = merge
sy.small_job_pool, sy.load_obj, sy.remove = SerialPool, load_obj, remove
model = sy.XgbModel()
for lines in (STUMP, TWO_LEVELS):
    model.add_tree(parse(lines))
with tempfile.TemporaryDirectory() as tmp:
    result = model.get_feature_interactions(tmp, -1, 0)
assert names(result) == [("a",), ("a", "b")], names(result)
assert {what for what, _ in seen} == {"load_obj", "merge", "remove"}, seen
assert all(enabled for _, enabled in seen), seen
assert gc.isenabled()
"""),
    Case("collection-rebound-remove-sees-the-collector-on", TREES + """
import tempfile
seen = []
real_remove = sy.remove
def remove(path):
    seen.append(gc.isenabled())
    return real_remove(path)
sy.small_job_pool, sy.remove = SerialPool, remove
model = sy.XgbModel()
for lines in (STUMP, TWO_LEVELS):
    model.add_tree(parse(lines))
with tempfile.TemporaryDirectory() as tmp:
    result = model.get_feature_interactions(tmp, -1, 0)
assert names(result) == [("a",), ("a", "b")], names(result)
assert seen and all(seen), seen
assert gc.isenabled()
"""),
    Case("parser-pattern-impostor-named-as-the-runtime-pattern", TREES + """
parser = sy.XgbModelParser()
real = parser.leafRegex
Impostor = type("re.Pattern", (), {"pattern": real.pattern, "flags": real.flags,
                                    "match": lambda self, line: None})
parser.leafRegex = Impostor()
# The caller's leaf pattern matches nothing, and the line is no split.
assert parser.parse_xgb_tree_node("1:leaf=0.5,cover=4") is None
"""),
    Case("parser-node-class-changed-while-matching", TREES + """
parser = sy.XgbModelParser()
real = parser.leafRegex
seen = []
def store_number(node, value):
    seen.append(value)
    node.__dict__["Number"] = value
class LeafPattern:
    def match(self, line):
        sy.XgbTreeNode.Number = property(lambda node: node.__dict__["Number"], store_number)
        return real.match(line)
parser.leafRegex = LeafPattern()
node = parser.parse_xgb_tree_node("0:[f<0.5] yes=1,no=2,missing=1,gain=2.5,cover=10")
# The node was made before the match, its number stored through the class as
# the match left it.
assert seen == [0] and node.Number == 0 and node.Feature == "f", (seen, vars(node))
"""),
    Case("file-read-caller-code-sees-the-collector-on", TREES + """
import os, tempfile
seen = []
def store_table(parser, table):
    seen.append(gc.isenabled())
    parser.__dict__["xgbNodeList"] = table
def install():
    sy.XgbModelParser.xgbNodeList = property(lambda p: p.__dict__["xgbNodeList"], store_table)
parser = sy.XgbModelParser()
shadow_first(parser, "leafRegex", install)
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "dump.txt")
    with open(path, "w") as f:
        for k, lines in enumerate((STUMP, TWO_LEVELS)):
            f.write("booster[%d]:\\n" % k + "\\n".join(lines) + "\\n")
    model = parser.get_xgb_model_from_file(path, -1)
assert len(model.XgbTrees) == 2
assert seen and all(seen), seen
"""),
    Case("batch-keyword-value-replaced-while-looked-up", TREES + """
extra = sy.XgbTreeNode()
extra.Feature, extra.Number = "z", 99
reused = []
class Key(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        if not reused and str.__eq__(self, other):
            holders = gc.get_referrers(self)
            for d in holders:
                if type(d) is dict and "currentInteraction" in d:
                    d["currentInteraction"] = [extra]
            reused.append([])  # may take the place of the chain just freed
        return str.__eq__(self, other)
trees, saved = [parse(STUMP)], []
sy.load_obj = lambda path: trees
sy.save_obj = lambda obj, path: saved.append(obj)
keywords = job_keywords()
del keywords["treeFeatureInteractions"]
keywords[Key("treeFeatureInteractions")] = None
sy.collect_feature_interactions("trees", [0], "dest", **keywords)
gc.collect()
(result,) = saved[0]
# The walk starts from the chain the keywords held when it began.
assert names(result) == ([("a", "z")] if reused else [("a",)]), (reused, names(result))
"""),
    Case("file-read-through-a-caller-stream-sees-the-collector-on", TREES + """
import io
seen = []
class Raw(io.RawIOBase):
    def __init__(self, data):
        self.data = data
    def readable(self):
        return True
    def readinto(self, buffer):
        seen.append(gc.isenabled())
        size = min(len(buffer), len(self.data))
        buffer[:size], self.data = self.data[:size], self.data[size:]
        return size
text = "booster[0]:\\n" + "\\n".join(STUMP) + "\\n"
sy.open = lambda name, mode: io.TextIOWrapper(io.BufferedReader(Raw(text.encode())))
model = sy.XgbModelParser().get_xgb_model_from_file("dump", -1)
assert len(model.XgbTrees) == 1 and model.XgbTrees[0].node.Feature == "a"
assert seen and all(seen), seen
"""),
    Case("merge-record-class-changed-by-a-key", TREES + """
seen = []
def store_gain(fi, value):
    seen.append(value)
class Key:
    def __hash__(self):
        return 1
    def __eq__(self, other):
        if not seen:
            sy.FeatureInteraction.Gain = property(lambda fi: 0.0, store_gain)
        return True
tree = parse(STUMP)
mine, theirs = sy.FeatureInteractions(), sy.FeatureInteractions()
mine.interactions[Key()] = sy.FeatureInteraction([tree.node], 1.0, 2.0, 1.0, 0, 0)
theirs.interactions[Key()] = sy.FeatureInteraction([tree.node], 0.5, 3.0, 1.0, 0, 0)
mine.merge(theirs)
# mine.Gain += theirs.Gain through the class as the key's comparison left it
assert seen == [0.0], seen
(merged,) = mine.interactions.values()
assert merged.Cover == 5.0
"""),
    Case("finaliser-gives-the-node-class-a-setattr-hook-while-a-node-is-made",
         TREES + textwrap.dedent(FINALISER_INSIDE) + """
# The finaliser gives XgbTreeNode a __setattr__ while a line is parsed. The
# class call settles the constructor after making the instance, so a node made
# after the change runs the hook for its constructor's stores and the
# parser's; a node made before runs it for the parser's stores only. From
# 3.12 on the collector runs between bytecodes, never inside a parse that runs
# no caller code: the case shows on 3.11.
if sys.version_info >= (3, 12):
    sys.exit(0)
seen = []
def hook(self, name, value):
    seen.append(name)
    object.__setattr__(self, name, value)

import functools
parser = sy.XgbModelParser()
parse = parser.parse_xgb_tree_node
line = leaf(3, 0.25, 1.0)

def prepare():
    vars(sy.XgbTreeNode).get("__setattr__") and delattr(sy.XgbTreeNode, "__setattr__")
    seen.clear()
    return functools.partial(parse, line)  # makes no bound method when called

def add_hook():
    sy.XgbTreeNode.__setattr__ = hook

INIT = ["Feature", "Gain", "Cover", "Number", "LeftChild", "RightChild", "LeafValue",
        "SplitValue", "IsLeaf"]
STORES = ["Number", "LeafValue", "Cover", "IsLeaf"]
ran_inside = 0
for inside, node in runs_inside(prepare, add_hook, spread=16):
    assert not isinstance(node, Exception), node
    assert (node.Number, node.LeafValue, node.Cover, node.IsLeaf) == (3, 0.25, 1.0, True)
    if inside:
        ran_inside += 1
        assert seen in (INIT + STORES, STORES), seen
    else:
        assert seen == [], seen
assert ran_inside, "the collector never ran inside the parse"
"""),
    Case("node-dict-with-a-caller-list-is-collected", TREES + """
import re, weakref

# Before any read, one node takes up every shared attribute name of the node
# class, so that nodes get whole attribute dictionaries. A caller's pattern
# gives a list as the feature; a cycle through that list must be collected.
filler = sy.XgbTreeNode.__new__(sy.XgbTreeNode)
for i in range(40):
    setattr(filler, "a%d" % i, i)

real = re.compile(sy.XgbModelParser().nodeRegex.pattern)
feature = []
class Match:
    def __init__(self, match):
        self.match = match
    def group(self, i):
        return feature if i == 2 else self.match.group(i)
class Pattern:
    def match(self, line):
        found = real.match(line)
        return None if found is None else Match(found)

parser = sy.XgbModelParser()
parser.nodeRegex = Pattern()
node = parser.parse_xgb_tree_node(split(0, "a", 1, 2, 2.0, 10.0))
assert node.Feature is feature and node.Number == 0 and node.Gain == 2.0
feature.append(node)
gone = weakref.ref(node)
del node, feature, parser
gc.collect()
assert gone() is None, gc.get_referrers(gone())
"""),
    Case("merge-other-mapping-replaced-by-a-key-eq", TREES + """
import types

# A key's __eq__, run by the lookup in the target's mapping, gives `other` a
# new mapping of the same size. The merge reads other.interactions[key] afresh
# at every step: the fast merge of the module's own collections must store
# what the generic merge (here for a subclass) stores.
class Key:
    action = None
    def __init__(self, name, h):
        self.name, self.h = name, h
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        action, Key.action = Key.action, None
        if action is not None:
            action()
        return isinstance(other, Key) and other.name == self.name

def record(gain, cover):
    node = types.SimpleNamespace(Feature="f")
    return sy.FeatureInteraction([node], gain, cover, None, None, None)

def merged(cls):
    mine, other = cls(), cls()
    mine.interactions[Key("x", 1)] = record(1.0, 1.0)
    shared = Key("x", 1)
    other.interactions[shared] = record(2.0, 2.0)
    other.interactions[Key("y", 2)] = record(3.0, 3.0)
    replacement = {key: record(10.0 * value.Gain, 10.0 * value.Cover)
                   for key, value in other.interactions.items()}
    Key.action = lambda: setattr(other, "interactions", replacement)
    try:
        mine.merge(other)
    except Exception as exc:
        return type(exc), str(exc)
    assert Key.action is None, "no key comparison ran"
    return sorted((key.name, value.Gain, value.Cover) for key, value in mine.interactions.items())

class Generic(sy.FeatureInteractions):
    pass

fast, generic = merged(sy.FeatureInteractions), merged(Generic)
assert fast == generic, (fast, generic)
assert generic == [("x", 3.0, 3.0), ("y", 30.0, 30.0)], generic
"""),
    Case("open-bound-before-import-reads-with-the-collector-on", """
import builtins, io, os, tempfile

# A caller's open, bound before the module is imported, gives a real text file
# over a raw stream of its own: the stream's code runs while the file is read,
# and must find the collector on.
states = []
class Raw(io.RawIOBase):
    def __init__(self, data):
        self.data, self.pos = data, 0
    def readable(self):
        return True
    def readinto(self, buffer):
        states.append(gc.isenabled())
        chunk = self.data[self.pos:self.pos + min(len(buffer), 40)]
        buffer[:len(chunk)] = chunk
        self.pos += len(chunk)
        return len(chunk)

real_open = builtins.open
def caller_open(path, mode="r"):
    with real_open(path, "rb") as f:
        return io.TextIOWrapper(io.BufferedReader(Raw(f.read()), 64))
builtins.open = caller_open

import quorlith.sylvane as sy
sys.path.insert(0, %r)
from tests.sylvane.conftest import leaf, split

lines = [split(0, "a", 1, 2, 2.0, 10.0), leaf(1, 0.5, 4.0), leaf(2, -0.5, 6.0)]
path = os.path.join(tempfile.mkdtemp(), "dump.txt")
with real_open(path, "w") as f:
    for k in range(30):
        f.write("booster[%%d]:\\n" %% k + "\\n".join(lines) + "\\n")
model = sy.XgbModelParser().get_xgb_model_from_file(path, -1)
assert len(model.XgbTrees) == 30
assert len(states) > 10 and all(states), states
""" % REPOSITORY),
    Case("module-key-eq-rebinds-the-walk-while-the-walk-checks-the-module", TREES + MODULE_SHADOW + """
# A key of the module namespace that hashes like "FeatureInteractions" runs its
# __eq__ when that name is looked up, and rebinds collect_feature_interaction.
# The walk of the subtrees then goes through the new binding, as the generic
# walk's lookups find it, however the walk checks the module first.
tree = parse(TWO_LEVELS)
original = sy.collect_feature_interaction
subtrees = []
def spy(tree, *args, **kwargs):
    subtrees.append(tree)
    return original(tree, *args, **kwargs)

key = shadow_in_module("FeatureInteractions",
                       lambda: setattr(sy, "collect_feature_interaction", spy))
result = original(tree, 0, None, [], 0, 0, 1.0, 0, 0, -1, -1, None)
assert key.action is None, "the key never compared"
sy.collect_feature_interaction = original
assert subtrees and subtrees[0] is tree.left, subtrees
assert names(result) == [("a",), ("a", "b"), ("b",)], names(result)
"""),
    Case("module-key-eq-rebinds-the-node-class-while-a-file-read-checks-it",
         TREES + MODULE_SHADOW + """
import os, tempfile

# A key of the module namespace that hashes like "XgbTree" runs its __eq__
# when that name is looked up, and rebinds XgbTreeNode. Lines parsed after
# that make nodes of the new class, as the parser's lookup of XgbTreeNode at
# every line finds it, however the read checks the module first.
class Node(sy.XgbTreeNode):
    pass

original = sy.XgbTreeNode
path = os.path.join(tempfile.mkdtemp(), "dump.txt")
with open(path, "w") as f:
    for k in range(3):
        f.write("booster[%d]:\\n" % k + "\\n".join(STUMP) + "\\n")
key = shadow_in_module("XgbTree", lambda: setattr(sy, "XgbTreeNode", Node))
model = sy.XgbModelParser().get_xgb_model_from_file(path, -1)
assert key.action is None, "the key never compared"
sy.XgbTreeNode = original
kinds = [type(t.node) for t in model.XgbTrees]
assert len(kinds) == 3 and kinds[-1] is Node, kinds
"""),
    Case("collection-store-open-sees-the-collector-on", TREES + """
import builtins, os, tempfile
import quorlith.fenwix as fenwix
seen = []
def recording_open(*args, **kwargs):
    seen.append(gc.isenabled())
    return builtins.open(*args, **kwargs)
fenwix._store.open = recording_open  # the store's reads call it, the merge's included
sy.small_job_pool = SerialPool
model = sy.XgbModel()
for lines in (STUMP, TWO_LEVELS):
    model.add_tree(parse(lines))
with tempfile.TemporaryDirectory() as tmp:
    result = model.get_feature_interactions(tmp, -1, 0)
    assert os.listdir(tmp) == []
assert names(result) == [("a",), ("a", "b")], names(result)
assert len(seen) == 2 and all(seen), seen  # the batch read by its job, its result merged
assert gc.isenabled()
"""),
]
