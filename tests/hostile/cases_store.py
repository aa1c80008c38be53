"""The packed object store (quorlith._sylvane_store) while caller code runs: finalisers
started by the cycle collector in the middle of packing or unpacking, and class namespaces
whose keys run code when compared."""
from tests.hostile import Case

# Shared set-up: the store, the tree-model classes as fenwix passes them, and `armed(fn)`,
# which leaves a garbage cycle whose finaliser runs `fn` at the next collection, and makes
# the next allocation of a collected object start that collection.
SETUP = """
import pickle
import quorlith.fenwix as fenwix
import quorlith.sylvane as sy
from quorlith import _sylvane_store as store

CLASSES = fenwix._saving_classes(sy)

def armed(fn, times=1):
    class Bomb:
        left = times
        def __del__(self):
            fn()
            Bomb.left -= 1
            if Bomb.left > 0:
                again = Bomb()
                again.cycle = again
    gc.collect()
    gc.disable()
    bomb = Bomb()
    bomb.cycle = bomb
    del bomb
    gc.set_threshold(1)
    gc.enable()

LOADING = fenwix._loading_classes()
UnpicklingError = pickle.UnpicklingError
# With one class whose instances run code when freed, unpacking leaves the collector on.
COLLECTING = LOADING + (type("Finalised", (), {"__del__": lambda self: None}),)

def unpack(data):
    return store.unpack(data, LOADING, fenwix._rebuild, UnpicklingError)

def fresh_nodes(n):
    # Nodes whose attribute dictionary is not made yet: packing makes it.
    nodes = []
    for k in range(n):
        node = sy.XgbTreeNode()
        node.Number = k
        nodes.append(node)
    return nodes
"""

CASES = [
    Case("pack-list-emptied-by-a-finaliser", SETUP + """
items = fresh_nodes(200)
armed(items.clear)
data = store.pack(items, CLASSES)
gc.set_threshold(700)
gc.collect()
assert items == []  # the finaliser has run, and the list as it was is in the data
assert data is not None
back = unpack(data)
assert [node.Number for node in back] == list(range(200))
"""),
    Case("pack-dict-cleared-by-a-finaliser", SETUP + """
# Packing the first value of the mapping makes its attribute dictionary; the finaliser
# then empties the mapping being written. What was written must still read back whole.
mapping = {"k%d" % k: node for k, node in enumerate(fresh_nodes(50))}
outer = [mapping]
armed(mapping.clear)
data = store.pack(outer, CLASSES)
gc.set_threshold(700)
gc.collect()
assert data is not None and mapping == {}
(back,) = unpack(data)
assert sorted(back) == sorted("k%d" % k for k in range(50))
assert [back["k%d" % k].Number for k in range(50)] == list(range(50))
"""),
    Case("pack-text-freed-and-its-address-reused", SETUP + """
# A text written earlier is dropped by the finaliser, and a new text made at the same
# address is put later in the list: the packer must not take it for the one it met.
items = ["".join(["old-", "text-0123456789"]), fresh_nodes(1)[0],
         "".join(["last", "-text-0123456789"])]
old_address = id(items[0])
keep = []
def replace():
    items[0] = None
    for k in range(5000):
        text = "".join(["new-", "text-%010d" % k])
        if id(text) == old_address:
            items[2] = text
            break
        keep.append(text)
armed(replace)
data = store.pack(items, CLASSES)
gc.set_threshold(700)
assert data is not None
back = unpack(data)
assert back[0] == "old-text-0123456789" and back[2] != "old-text-0123456789", back
"""),
    Case("unpack-half-made-list-seen-by-a-finaliser", SETUP + """
# While a list is being filled, a finaliser walks every object the collector tracks.
data = store.pack([fresh_nodes(300)], CLASSES)
def walk():
    for obj in gc.get_objects():
        if type(obj) is list and len(obj) == 300:
            [repr(item) for item in obj]
armed(walk, times=100)
(back,) = store.unpack(data, COLLECTING, fenwix._rebuild, UnpicklingError)
gc.set_threshold(700)
assert [node.Number for node in back] == list(range(300))
"""),
    Case("unpack-half-made-tuple-seen-by-a-finaliser", SETUP + """
nodes = fresh_nodes(300)
data = store.pack([tuple(nodes)], CLASSES)
def walk():
    for obj in gc.get_objects():
        if type(obj) is tuple and len(obj) == 300:
            hash(tuple(item for item in obj))
armed(walk, times=100)
(back,) = store.unpack(data, COLLECTING, fenwix._rebuild, UnpicklingError)
gc.set_threshold(700)
assert [node.Number for node in back] == list(range(300))
"""),
    Case("class-namespace-key-frees-the-slot-names", """
from quorlith import _sylvane_store as store

NAMES = ["slot%02d" % k for k in range(30)]

class Key(str):
    # Hashes as the first slot name, so looking that name up compares with this key,
    # which drops the class's only reference to its __slots__ tuple.
    def __hash__(self):
        return hash(NAMES[0])
    def __eq__(self, other):
        if armed:
            assert gc.isenabled()  # the collector is paused only around the module's work
            Plain.__slots__ = None
        return False

armed = False
Plain = type("Plain", (), {"__slots__": tuple(NAMES), Key("k"): 1})
obj = Plain()
for name in NAMES:
    setattr(obj, name, len(name))
armed = True
data = store.pack([obj], (Plain,))
armed = False
assert gc.isenabled()
if data is not None:
    # Plain now has no __slots__ entry, so its state is handed to the rebuild callback.
    (state,) = store.unpack(data, (Plain,), lambda cls, state, slots: slots, ValueError)
    assert state == {name: len(name) for name in NAMES}, state
"""),
    Case("caller-hooks-see-the-collector-on", SETUP + """
# Every hook of a caller's that saving or loading runs finds the collector as the caller
# left it: on. Loading rebuilds the tree-model classes bound in the module now (here the
# caller's stand-ins, named as pickle names the module's own), in both stored forms.
import os
seen = []

class Hooked:
    def __reduce__(self):
        seen.append(("reduce", gc.isenabled()))
        return (Hooked, ())

Own = sy.XgbTreeNode
node = Own()
node.Number = 7
raises(pickle.PicklingError, fenwix.save_obj, [Hooked()], "pickled-hook")  # read back: refused
fenwix.save_obj([node], "packed")
fenwix.save_obj({"node": node}, "pickled")

class StandIn:
    def __setstate__(self, state):
        seen.append(("setstate", gc.isenabled()))
        self.__dict__.update(state if type(state) is dict else state[0])
StandIn.__module__, StandIn.__qualname__ = Own.__module__, Own.__qualname__

sy.XgbTreeNode = StandIn
try:
    (packed,) = fenwix.load_obj("packed")
    pickled = fenwix.load_obj("pickled")["node"]
finally:
    sy.XgbTreeNode = Own
assert type(packed) is StandIn and packed.Number == 7
assert type(pickled) is StandIn and pickled.Number == 7
assert seen == [("reduce", True), ("setstate", True), ("setstate", True)], seen
assert gc.isenabled()
"""),
    Case("damaged-file-error-class-sees-the-collector-on", SETUP + """
# The error class is looked up at every load: a caller's class made for a damaged file
# runs with the collector on.
seen = []
class Damaged(pickle.UnpicklingError):
    def __init__(self, *args):
        seen.append(gc.isenabled())
        super().__init__(*args)
data = store.pack([fresh_nodes(3)], CLASSES)
raises(Damaged, store.unpack, data[:-1], LOADING, fenwix._rebuild, Damaged)
assert seen == [True], seen
"""),
    Case("slot-bound-to-another-class-member-is-refused", """
import pickle
from quorlith import _sylvane_store as store

# A class whose slot name is bound to a member of another class: the runtime refuses to use
# that member on its instances, and so must the store, wherever the member's place lies.
Big = type("Big", (), {"__slots__": tuple("s%d" % k for k in range(400))})
Other = type("Other", (), {"__slots__": ("p",)})
for member, name in [(Big.__dict__["s399"], "s399"),   # far past the end of the instance
                     (Other.__dict__["p"], "p")]:      # inside it, but not its own
    Legit = type("Legit", (), {"__slots__": ("a", name)})
    obj = Legit()
    obj.a, value = 1, [1, 2, 3]
    setattr(obj, name, value)
    data = store.pack([obj], (Legit,))
    assert data is not None

    Small = type("Small", (), {"__slots__": ("a",)})
    Small.__slots__ = ("a", name)
    setattr(Small, name, member)
    made = []
    exc = raises(ValueError, store.unpack, data, (Small,), lambda *state: made.append(state), ValueError)
    assert "slot '%s'" % name in str(exc) and made == [], (exc, made)

    small = Small()
    small.a = 2
    assert store.pack([small], (Small,)) is None  # pickled instead, and the runtime refuses it
    raises(TypeError, setattr, small, name, 0)
    raises(TypeError, pickle.dumps, small)
"""),
    Case("unpack-name-lookups-compare-class-keys-with-the-collector-on", """
from quorlith import _sylvane_store as store

# A key of the class namespace that is not an exact text and hashes as an attribute name:
# setting that attribute on a loaded instance looks the name up in the class, which runs
# the key's __eq__. The collector must be on whenever it runs.
seen = []
class Key(str):
    def __hash__(self):
        return hash("Number")
    def __eq__(self, other):
        seen.append(gc.isenabled())
        return False

Plain = type("Plain", (), {Key("k"): 1})
nodes = [Plain() for _ in range(3)]
for k, node in enumerate(nodes):
    node.Number = k
data = store.pack(nodes, (Plain,))
Plain.touched = 1  # a new class version: the next lookup of the name is not cached
seen.clear()
back = store.unpack(data, (Plain,), None, ValueError)
assert [node.Number for node in back] == [0, 1, 2]
assert seen and all(seen), seen
"""),
    Case("class-changed-while-loading-is-restored-the-generic-way", SETUP + """
# Caller code run while loading (a rebuild, or a namespace key's __eq__ while the classes
# are read) gives a class already read a __setstate__: the instances read after it are
# restored through it, as the unpickler restores them.
seen = []
def setstate(self, state):
    seen.append(state)
    self.__dict__.update(state)

def plain_objects(*classes):
    objects = []
    for k, cls in enumerate(classes):
        obj = cls()
        obj.n = k
        objects.append(obj)
    return objects

Hooked, Plain = type("Hooked", (), {}), type("Plain", (), {})
data = store.pack(plain_objects(Hooked, Plain, Plain), (Hooked, Plain))
def hooked_setstate(self, state):
    Plain.__setstate__ = setstate
    self.__dict__.update(state)
Hooked.__setstate__ = hooked_setstate
back = store.unpack(data, (Hooked, Plain), fenwix._rebuild, UnpicklingError)
assert [obj.n for obj in back] == [0, 1, 2] and seen == [{"n": 1}, {"n": 2}], seen

class Key(str):
    def __hash__(self):
        return hash("__slots__")
    def __eq__(self, other):
        if armed:
            First.__setstate__ = setstate
        return False
seen.clear()
armed = False
First, Second = type("First", (), {}), type("Second", (), {Key("k"): 1})
data = store.pack(plain_objects(First, Second), (First, Second))
armed = True
back = store.unpack(data, (First, Second), fenwix._rebuild, UnpicklingError)
assert [obj.n for obj in back] == [0, 1] and seen == [{"n": 0}], seen
"""),
    Case("class-changed-while-its-instance-is-read-gets-the-state-as-pickle-gives-it",
         SETUP + """
# A nested object's __setstate__ gives the outer class a __setstate__ while the
# outer instance's values are read: pickle hands the state to the class as it
# is once the state is read, and so must the store.
seen = []
def outer_setstate(self, state):
    seen.append((sorted(state), vars(self).copy()))
    self.__dict__.update(state)
def inner_setstate(self, state):
    Outer.__setstate__ = outer_setstate
    self.__dict__.update(state)
Outer, Inner = type("Outer", (), {}), type("Inner", (), {})
outer = Outer()
outer.inner, outer.n = Inner(), 5
outer.inner.k = 1
data = store.pack([outer], (Outer, Inner))
Inner.__setstate__ = inner_setstate
(back,) = store.unpack(data, (Outer, Inner), fenwix._rebuild, UnpicklingError)
assert seen == [(["inner", "n"], {})], seen
assert type(back) is Outer and back.n == 5 and back.inner.k == 1
"""),
    Case("pack-sees-a-hook-given-while-a-later-class-is-read", SETUP + """
# Reading the second class compares a namespace key whose __eq__ gives the first
# class a __reduce__: the first class's objects are then not plain, and packing
# leaves them to pickle, which calls the hook.
class Key(str):
    def __hash__(self):
        return hash("__slots__")
    def __eq__(self, other):
        if armed:
            First.__reduce__ = lambda self: (First, ())
        return False
armed = False
First, Second = type("First", (), {}), type("Second", (), {Key("k"): 1})
assert store.pack([First()], (First, Second)) is not None
armed = True
assert store.pack([First()], (First, Second)) is None
"""),
    Case("abstract-class-names-its-methods-with-the-collector-on", SETUP + """
# A class made abstract by the caller: making an instance of it iterates its
# __abstractmethods__, a caller's object, which must find the collector on. The load
# then fails as pickle's own load of the same instance fails.
import pickle
seen = []
class Methods:
    def __iter__(self):
        seen.append(gc.isenabled())
        return iter(["method"])
Plain = type("Plain", (), {})
obj = Plain()
obj.n = 1
data = store.pack([obj], (Plain,))
pickled = pickle.dumps([obj], protocol=5)
assert data is not None
Plain.__abstractmethods__ = Methods()
exc = raises(TypeError, store.unpack, data, (Plain,), fenwix._rebuild, UnpicklingError)
assert seen == [True], seen
expected = raises(TypeError, pickle.loads, pickled)
assert str(exc) == str(expected), (exc, expected)
assert gc.isenabled()
"""),
]
