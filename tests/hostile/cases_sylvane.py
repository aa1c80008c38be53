"""The tree-model module with caller code run in the middle of a read, a walk,
a batch job or a collection."""
import os

from tests.hostile import Case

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
    Case("collection-store-open-sees-the-collector-on", TREES + """
import builtins, os, tempfile
import quorlith.fenwix as fenwix
seen = []
def recording_open(*args, **kwargs):
    seen.append(gc.isenabled())
    return builtins.open(*args, **kwargs)
fenwix.open = recording_open  # the store's reads call it, the merge's included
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
