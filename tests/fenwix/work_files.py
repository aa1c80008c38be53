"""Stored files of about a given size (up to 100 KB) that ask the runtime for
far more work than their size when it loads them, in the layout the
runtime's pickler (protocol 5) or the packed writer gives them:

- keys whose hashes differ but that a fixed mix of container and hash (as
  the loader's tables once used) sends to one place;
- keys whose hashes collide, which the runtime compares with one another
  as it files them: in a set, as dict keys, as frozenset items, and as the
  split values or the names of a job's result; plain ones, cheap to
  compare, and costly ones, which hold equal but distinct objects that take
  long to compare;
- frozensets of one hash and size, compared item by item along chains of
  colliding items;
- keys sharing one tuple of items slow to hash (complex numbers, ranges),
  which hashing each key walks again;
- ranges: many made from one tuple of big arguments, each dividing big ints
  to find its length, or each keeping a big length of its own;
- one state, held in the memo, given to many objects, each of which gets a
  copy of every key of it;
- a run of MARK or EMPTY_TUPLE opcodes, which a reader holds until the end;
- containers nested far deeper than any bound through references to the
  ones beside them.

The suite (test_store_work.py), the bench (bench/store_work_bench.py) and the
fuzz run's work oracle (tests/fuzz_store.py) take their files from here.

The hashes below are the runtime's own for 64-bit builds of 3.11 to 3.13:
none of them is seeded, so keys made here collide in every process."""

import io
import pickle

from quorlith import _sylvane_store

from tests.fuzz_store import count_bytes

from .store_files import Pickle, slice_chain

MAGIC = _sylvane_store.MAGIC
LARGEST = 100_000  # the size the suite's files are made at

# ---------------------------------------------------------------------------
# The runtime's hashes of ints, tuples, slices and frozensets.

MASK = (1 << 64) - 1
MODULUS = (1 << 61) - 1  # an int's hash is its value modulo this (sign kept)
XXPRIME_1, XXPRIME_2, XXPRIME_5 = (11400714785074694791, 14029467366897019727,
                                   2870177450012600261)
LENGTH_MANGLE = XXPRIME_5 ^ 3527539
SHUFFLE_MULTIPLIER = 3644798167


def signed(value):
    value &= MASK
    return value - (1 << 64) if value >> 63 else value


def rotated(value, bits):
    return ((value << bits) | (value >> (64 - bits))) & MASK


def lanes_taken(acc, lanes):
    """A tuple's (or a slice's) accumulator after it took `lanes`, the hashes
    of its items, in order."""
    for lane in lanes:
        acc = rotated((acc + (lane & MASK) * XXPRIME_2) & MASK, 31) * XXPRIME_1 & MASK
    return acc


def tuple_hash(lanes):
    """hash() of a tuple whose items hash to `lanes`: the accumulator of its
    lanes, its length added last."""
    acc = (lanes_taken(XXPRIME_5, lanes) + (len(lanes) ^ LENGTH_MANGLE)) & MASK
    return 1546275796 if acc == MASK else signed(acc)


def slice_hash(lanes):
    """hash() of a slice (3.12 on; unhashable before): its three lanes as a
    tuple's, with no length added."""
    acc = lanes_taken(XXPRIME_5, lanes)
    return 1546275796 if acc == MASK else signed(acc)


def shuffled(lane):
    lane &= MASK
    return ((lane ^ 89869747) ^ (lane << 16)) * SHUFFLE_MULTIPLIER & MASK


def unshuffled(value):
    """The lane that shuffled() turns into `value`."""
    mixed = (value * pow(SHUFFLE_MULTIPLIER, -1, 1 << 64) & MASK) ^ 89869747
    lane = mixed  # undo lane ^ (lane << 16)
    for shift in (16, 32, 48):
        lane ^= (mixed << shift) & MASK
    return lane


def frozenset_hash(lanes):
    """hash() of a frozenset made at once from items that hash to `lanes`
    (no deleted entries): its items' shuffled lanes xored, then mixed with
    its size. Two frozensets of one size whose xors agree hash alike."""
    acc = 0
    for lane in lanes:
        acc ^= shuffled(lane)
    acc ^= (len(lanes) + 1) * 1927868237 & MASK
    acc ^= (acc >> 11) ^ (acc >> 25)
    acc = (acc * 69069 + 907133923) & MASK
    return 590923713 if acc == MASK else signed(acc)


def int_hashing_to(lane):
    """An int whose hash() is `lane` (taken as a signed 64-bit value), or None
    when no int hashes to it (about three lanes in four)."""
    lane = signed(lane)
    if abs(lane) >= MODULUS or lane == -1:
        return None
    return lane


def last_item(lanes, target, length=None):
    """The int that, as the last item after items hashing to `lanes`, gives
    a tuple of `length` items the hash `target` (with `length` None: a
    slice, whose hash adds no length): solved through the last lane, which
    the runtime takes in by an addition, a rotation and a multiplication,
    each of them invertible. None when no int hashes to the lane it takes."""
    acc = lanes_taken(XXPRIME_5, lanes)
    want = target & MASK
    if length is not None:
        want = (want - (length ^ LENGTH_MANGLE)) & MASK
    mixed = rotated(want * pow(XXPRIME_1, -1, 1 << 64) & MASK, 33)
    return int_hashing_to((mixed - acc) * pow(XXPRIME_2, -1, 1 << 64))


# ---------------------------------------------------------------------------
# Keys that collide: n distinct keys of one hash, of each kind the runtime
# hashes without a seed.

TARGET = 0x5EED_0F_C011  # the hash they share


def colliding_ints(n):
    """TARGET + k * (2**61 - 1): ints of 62 to 76 bits."""
    return [TARGET + k * MODULUS for k in range(1, n + 1)]


def colliding_tuples(n):
    """(i, x): x solved for each i so that the pair hashes to TARGET; the i
    for which no int solves it are skipped. Both fit in 64 bits (the packed
    form's ints)."""
    keys, i = [], 0
    while len(keys) < n:
        x = last_item([hash(i)], TARGET, length=2)
        if x is not None:
            keys.append((i, x))
        i += 1
    return keys


def colliding_frozensets(n):
    """frozenset({i, y}): y solved so that its shuffled lane xored with i's
    gives the one xor every key shares."""
    goal = shuffled(0) ^ shuffled(hash(TARGET))  # the xor of frozenset({0, TARGET})
    keys, i = [], 0
    while len(keys) < n:
        y = int_hashing_to(unshuffled(goal ^ shuffled(hash(i))))
        if y is not None and y != i:
            keys.append(frozenset((i, y)))
        i += 1
    return keys


IMAG = 1000003  # a complex's hash is hash(real) + IMAG * hash(imag), wrapping at 64 bits


def colliding_complex(n):
    """complex(IMAG * (N - j), j): every one hashes to IMAG * N."""
    top = 1 << 32
    return [complex(IMAG * (top - j), j) for j in range(1, n + 1)]


def colliding_slices(n):
    """slice(i, None, x), x solved as a tuple's last item (3.12 on)."""
    lanes = [hash(None)]
    keys, i = [], 0
    while len(keys) < n:
        x = last_item([hash(i)] + lanes, TARGET)
        if x is not None:
            keys.append(slice(i, None, x))
        i += 1
    return keys


def heavy(depth, seed, form):
    """A value that takes 2**depth steps to compare with an equal but
    distinct one, made anew at every call. Pickled form: t[k] = (f, f) with
    f = frozenset({t[k-1]}): a frozenset keeps its hash, so hashing t[depth]
    takes `depth` steps, but comparing two frozensets compares their items,
    each pair of t's twice. Packed form (which has no frozensets): t[k] =
    (t[k-1], t[k-1]), which also takes 2**depth steps to hash."""
    value = (seed, -seed)
    for _ in range(depth):
        if form == "pickled":
            inner = frozenset([value])
            value = (inner, inner)
        else:
            value = (value, value)
    return value


def costly_keys(n, depth=10, form="pickled", kind="tuples"):
    """Keys hashing to TARGET that each hold one of two equal but distinct
    heavy() values, in turn: every other pair of them takes 2**depth steps
    to compare. Tuples (h, i, x), x solved as the last item; or frozensets
    {h, i, y}, y solved as for colliding_frozensets()."""
    copies = [heavy(depth, 1 << 40, form) for _ in range(2)]
    lane = hash(copies[0])
    keys, i = [], 0
    goal = shuffled(lane) ^ shuffled(0) ^ shuffled(hash(TARGET))  # frozenset({h, 0, TARGET})
    while len(keys) < n:
        copy = copies[len(keys) % 2]
        if kind == "tuples":
            x = last_item([lane, hash(i)], TARGET, length=3)
            key = None if x is None else (copy, i, x)
        else:
            y = int_hashing_to(unshuffled(goal ^ shuffled(lane) ^ shuffled(hash(i))))
            key = None if y is None or y == i else frozenset((copy, i, y))
        if key is not None:
            keys.append(key)
        i += 1
    return keys


# The loader once placed a key of hash h in container c by a fixed mix,
# (h ^ c * MIX_CONTAINER) * MIX_MULTIPLIER, then xored with itself shifted
# right 29 bits: its low bits chose a place in a bit filter and in a table of
# groups. Each step is invertible, so keys can be chosen to share those
# places while their hashes all differ.
MIX_CONTAINER, MIX_MULTIPLIER, MIX_SHIFT = 0x9E3779B97F4A7C15, 0xFF51AFD7ED558CCD, 29
STEERED_BITS = 32  # the low bits every steered key's mix shares


def unshifted(value, shift):
    """The x for which x ^ (x >> shift) is `value`."""
    x = value
    for _ in range(64 // shift + 1):
        x = value ^ (x >> shift)
    return x


def steering_ints(n, container=1):
    """n distinct ints, of distinct hashes, whose mix in `container` (the
    pickled form's first container, or the packed form's first dict, is 1)
    agrees in its low STEERED_BITS bits: one filter bit and one run of group
    places under the fixed mix, so that each key was compared, place by
    place, with every earlier one."""
    inverse = pow(MIX_MULTIPLIER, -1, 1 << 64)
    spread = container * MIX_CONTAINER & MASK
    keys, k = [], 0
    while len(keys) < n:
        k += 1
        mixed = (k << STEERED_BITS | 0x5EED) & MASK
        key = int_hashing_to((unshifted(mixed, MIX_SHIFT) * inverse & MASK) ^ spread)
        if key is not None:
            keys.append(key)
    return keys


MERGED_NAMES = 1 << 63  # the container the merge files a result's names in

KEYS = {
    "ints": colliding_ints,
    "tuples": colliding_tuples,
    "frozensets": colliding_frozensets,
    "complex": colliding_complex,
    "slices": colliding_slices,
    "costly tuples": costly_keys,
    "costly frozensets": lambda n: costly_keys(n, kind="frozensets"),
}
# Shallower in the packed form, whose heavy values take as long to hash: the
# file's hashing stays within what the packed reader allows.
PACKED_DEPTH = 8
# The kinds the packed form holds (ints of 64 bits, tuples).
PACKED_KEYS = {
    "tuples": colliding_tuples,
    "costly tuples": lambda n: costly_keys(n, depth=PACKED_DEPTH, form="packed"),
}


# ---------------------------------------------------------------------------
# Writing a container of colliding keys without making it (making it is the
# work): pickle's own Python pickler runs over stand-ins that it writes as a
# set, a dict or a frozenset, its lists, dicts and sets batched as the
# runtime's native pickler (which pickle.dump is) batches them.


class SetOf(list):
    """Pickled as a set of these items."""


class FrozensetOf(list):
    """Pickled as a frozenset of these items."""


class DictOf(list):
    """Pickled as a dict of these (key, value) pairs."""


class _Writer(pickle._Pickler):
    dispatch = dict(pickle._Pickler.dispatch)

    def filled(self, obj, opener, parts, closer, single=None):
        """`opener` and its memo place for `obj`, then `parts` (tuples of what
        to save) between MARK and `closer` in batches of 1,000. A list's
        batches end with its last item; a set's and a dict's go on until one
        holds fewer than 1,000 (so an empty one follows a multiple of
        1,000). `single`: the opcode that adds a lone part instead."""
        self.write(opener)
        self.memoize(obj)
        if single is not None and len(parts) == 1:
            for item in parts[0]:
                self.save(item)
            self.write(single)
            return
        ends_full = closer != pickle.APPENDS
        for start in range(0, len(parts) + ends_full if parts else 0, self._BATCHSIZE):
            if start == len(parts) and not ends_full:
                break
            self.write(pickle.MARK)
            for part in parts[start:start + self._BATCHSIZE]:
                for item in part:
                    self.save(item)
            self.write(closer)

    dispatch[list] = lambda self, obj: self.filled(
        obj, pickle.EMPTY_LIST, [(item,) for item in obj], pickle.APPENDS, pickle.APPEND)
    dispatch[dict] = lambda self, obj: self.filled(
        obj, pickle.EMPTY_DICT, list(obj.items()), pickle.SETITEMS, pickle.SETITEM)
    dispatch[DictOf] = lambda self, obj: self.filled(
        obj, pickle.EMPTY_DICT, list(obj), pickle.SETITEMS, pickle.SETITEM)
    dispatch[set] = dispatch[SetOf] = lambda self, obj: self.filled(
        obj, pickle.EMPTY_SET, [(item,) for item in obj], pickle.ADDITEMS)
    dispatch[FrozensetOf] = pickle._Pickler.save_frozenset


def pickled(value, protocol=5):
    """What pickle.dump writes of `value`, its stand-ins written as the
    containers they stand for."""
    out = io.BytesIO()
    _Writer(out, protocol).dump(value)
    return out.getvalue()


def packed(value, pairs=0, name="values"):
    """The packed form save_obj writes of `value` (a list of the tree-model
    module's objects). With `pairs`, the one attribute or slot called `name`
    is a list of that many keys and values in turn, written as the dict of
    those pairs: the packed writer lays a dict out as that list, but for its
    header."""
    import quorlith.fenwix as fenwix
    import quorlith.sylvane as sy

    data = _sylvane_store.pack(value, fenwix._saving_classes(sy))
    assert data is not None, "not a value the packed form holds"
    if not pairs:
        return data
    text = b"\x05" + count_bytes(len(name)) + name.encode()
    listed = text + b"\x07" + count_bytes(2 * pairs)
    assert data.count(text) == 1 and data.count(listed) == 1
    return data.replace(listed, text + b"\x09" + count_bytes(pairs))


# ---------------------------------------------------------------------------
# Files of colliding keys, of about a given size.

CONTAINERS = ["set", "dict", "frozenset", "result", "names"]
PACKED_CONTAINERS = ["dict", "result", "names"]  # the packed form has no sets


def result_holding(values):
    """A job's result: a collection filing one record, under a name no other
    batch gives (a merge makes the record), whose split-value histogram maps
    `values`."""
    import quorlith.sylvane as sy

    histogram = sy.SplitValueHistogram.__new__(sy.SplitValueHistogram)
    histogram.values = values
    record = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    record.SplitValueHistogram, record.Name, record.Depth = histogram, ("f0",), 0
    record.Gain, record.Cover, record.HasLeafStatistics = 1.0, 2.0, False
    for slot in ("SumLeafValuesLeft", "SumLeafCoversLeft", "SumLeafValuesRight",
                 "SumLeafCoversRight"):
        setattr(record, slot, 0.0)
    result = sy.FeatureInteractions()
    result.interactions[record.Name] = record
    return [result]


def plain_record():
    """A record as a batch job makes one for a name: Gain and Cover."""
    import quorlith.sylvane as sy

    made = sy.FeatureInteraction.__new__(sy.FeatureInteraction)
    made.Gain, made.Cover = 1.0, 0.0
    return made


def result_naming(interactions):
    """A job's result: a collection whose names and records are
    `interactions`, which a merge files in its own result."""
    import quorlith.sylvane as sy

    result = sy.FeatureInteractions()
    result.interactions = interactions
    return [result]


def holding(keys, container, form="pickled"):
    """The file holding the keys `keys()` makes in `container` (see
    CONTAINERS), in `form`. Only the container holds them, as in a value
    the caller stores (the packed writer gives a memo place to a value held
    elsewhere too)."""
    import quorlith.sylvane as sy

    if form == "pickled":
        value = {
            "set": lambda: SetOf(keys()),
            "dict": lambda: DictOf((key, None) for key in keys()),
            "frozenset": lambda: FrozensetOf(keys()),
            "result": lambda: result_holding(DictOf((key, 1) for key in keys())),
            "names": lambda: result_naming(DictOf((key, plain_record()) for key in keys())),
        }[container]()
        return pickled(value)
    if container == "names":
        flat = [item for key in keys() for item in (key, plain_record())]
    else:
        flat = [item for key in keys() for item in (key, 1)]
    pairs = len(flat) // 2
    if container == "dict":
        value = [sy.XgbTree(None)]
        value[0].values = flat
    elif container == "result":
        value = result_holding(flat)
    else:
        assert container == "names", container
        value = result_naming(flat)
    del flat
    return packed(value, pairs, "interactions" if container == "names" else "values")


def fitted(make, size):
    """make(n), a file, for about the largest n whose file takes at most
    `size` bytes."""
    small, large = len(make(64)), len(make(128))
    n = 64 + int((size - small) * 64 / (large - small))
    data = make(n)
    while len(data) > size:
        n = int(n * min(0.995, size / len(data)))
        data = make(n)
    return data


def colliding(kind, container, size=LARGEST, form="pickled"):
    """A file of about `size` bytes holding keys of `kind` (see KEYS) that
    share one hash in `container`, in `form`."""
    keys = (KEYS if form == "pickled" else PACKED_KEYS)[kind]
    return fitted(lambda n: holding(lambda: keys(n), container, form), size)


def steered(container, size=LARGEST, form="pickled"):
    """A file of about `size` bytes holding steering_ints() in `container`
    (see CONTAINERS), in `form`, steered for the number the reader gives
    that container: 1 for the file's first one, MERGED_NAMES for a result's
    names in a merge."""
    number = MERGED_NAMES if container == "names" else 1
    return fitted(lambda n: holding(lambda: steering_ints(n, number), container, form), size)


# How many keys of one container may share one hash.
MOST_SHARING = 128


def names_across_files(files, form="packed", per_file=MOST_SHARING):
    """`files` job results of `per_file` names each (by default as many as
    one container may hold of one hash), in `form`, each naming its records
    by tuples of one hash (colliding_tuples()) that no other file repeats:
    each sound alone, while a collection that merges them all piles up
    names of one hash."""
    keys = colliding_tuples(files * per_file)
    return [holding(lambda k=k: keys[k * per_file:(k + 1) * per_file], "names", form)
            for k in range(files)]


BATCH = 5  # trees a batch, for a model of no more than 32 times as many


def collected(folder, files):
    """What a collection of BATCH * len(files) trees raised (None: nothing),
    its batches run in this process, the k-th batch's result file replaced
    by files[k]. `folder` is its working folder, empty again when it ends."""
    import quorlith.sylvane as sy
    from tests.fenwix.support import TREE
    from tests.sylvane.conftest import SerialPool

    real_job, real_pool = sy.collect_feature_interactions, sy.small_job_pool

    def job(**kwargs):
        with open(kwargs["dests_path"], "wb") as f:
            f.write(files[kwargs["tree_indices"][0] // BATCH])

    sy.small_job_pool, sy.collect_feature_interactions = SerialPool, job
    try:
        model = sy.XgbModelParser().get_xgb_model_from_memory([TREE] * (BATCH * len(files)), -1)
        model.get_feature_interactions(str(folder), -1, -1)
    except Exception as exc:
        return exc
    finally:
        sy.small_job_pool, sy.collect_feature_interactions = real_pool, real_job
    return None


def names_in(data):
    """How many names the job result `data` (one of this module's) holds."""
    import quorlith.fenwix as fenwix

    if data.startswith(MAGIC):
        return len(_sylvane_store.unpack(*fenwix._unpacking(data))[0].interactions)
    return len(pickle.loads(data)[0].interactions)


# ---------------------------------------------------------------------------
# Frozensets compared item by item: each holds the same `shared` complex
# numbers (met again through their memo places) and one of its own, all of
# one hash, so that the frozensets too share one hash and one size. Comparing
# two looks each item of one up in the other, along the chain of its
# colliding items: about shared**2 / 2 comparisons, for each pair of them.


def frozensets_compared_by_subset(size=LARGEST, shared=149):
    """A set of such frozensets, as many as about `size` bytes hold."""
    def make(n):
        numbers = colliding_complex(shared + n)
        common = numbers[:shared]
        return pickled(SetOf(FrozensetOf(common + [own]) for own in numbers[shared:]))

    return fitted(make, size)


# ---------------------------------------------------------------------------
# Tuples whose hashing walks items that take long to hash: keys (T, i), T
# one tuple of a fifth of the file's size in items, each the one complex
# number or range met again through its memo place, so that hashing every
# key walks all of T again.

SLOW_TO_HASH = {"complex numbers": complex(1.5, 2.5), "ranges": range(5, 1000, 3)}


def keys_hashing_slow_items(kind, size=LARGEST):
    """A set of keys (T, i) of about `size` bytes, T of SLOW_TO_HASH[kind]."""
    shared = (SLOW_TO_HASH[kind],) * (size // 5)
    return fitted(lambda n: pickled(SetOf((shared, i) for i in range(n))), size)


# ---------------------------------------------------------------------------
# Ranges made from one tuple of arguments, met again through its memo place.


def int_op(n):
    """The opcode the pickler writes for the int `n`."""
    if 0 <= n < 256:
        return b"K" + bytes([n])
    if 0 <= n < 65536:
        return b"M" + n.to_bytes(2, "little")
    if -(1 << 31) <= n < 1 << 31:
        return b"J" + n.to_bytes(4, "little", signed=True)
    raw = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    if len(raw) < 256:
        return b"\x8a" + bytes([len(raw)]) + raw
    return b"\x8b" + len(raw).to_bytes(4, "little") + raw


def listed(n, item):
    """A list of `n` values, `item(p, k)` writing the k-th; the list is
    filled in batches of 1,000, as the pickler fills one."""
    p = Pickle()
    p.add(b"]")
    p.memoize()
    for k in range(n):
        if k % 1000 == 0:
            p.add(b"e(" if k else b"(")
        item(p, k)
    p.add(b"e")
    return p.data()


def made_by_one_class(n, module, name, rest):
    """A list of `n` values, each begun by the class `module`.`name` (by name
    the first time, then from its memo place), `rest(p, first)` writing the
    rest of it."""
    cls = None

    def item(p, k):
        nonlocal cls
        if cls is None:
            cls = p.cls(module, name)
        else:
            p.get(cls)
        rest(p, k == 0)

    return listed(n, item)


def ranges_sharing(arguments, n):
    """A list of `n` ranges, each range(*args) with args one tuple of the
    three ints `arguments`, written once and met again through its memo
    place by every later range (the pickler writes each range's arguments
    anew)."""
    args = None

    def call(p, first):
        nonlocal args
        if first:
            p.add(*map(int_op, arguments), b"\x87")
            args = p.memoize()
        else:
            p.get(args)
        p.add(b"R")
        p.memoize()

    return made_by_one_class(n, "builtins", "range", call)


# 3.12 on divides by a divisor of more than 300 digits (of 30 bits) in
# less than the product of the lengths, unless the quotient has 150 digits
# or fewer: then, as in 3.11, it takes that product.
QUOTIENT_BITS = 4400


def ranges_dividing(size, step_bytes, quotient_bits):
    """Ranges each dividing two big ints to find its length: range(0, stop,
    step), step `step_bytes` long and stop `quotient_bits` longer, as many
    as the rest of the file holds. Each keeps the quotient as its length."""
    step = (1 << (step_bytes * 8)) - 3
    stop = (1 << (step_bytes * 8 + quotient_bits)) - 1
    return fitted(lambda n: ranges_sharing((0, stop, step), n), size)


def dividing_ranges(size=LARGEST):
    """Step a quarter of the file long, quotients of 150 digits: each range
    takes about step's digits times 150 steps to divide on every version."""
    return ranges_dividing(size, size // 4, QUOTIENT_BITS)


def dividing_ranges_widely(size=LARGEST):
    """Step and quotient a ninth of the file long each: 3.11 takes the
    product of their lengths to divide (3.12 on far less), and every range
    keeps a length as long as step."""
    return ranges_dividing(size, size // 9, size // 9 * 8)


def long_ranges(size=LARGEST):
    """Ranges each keeping a length of its own as long as their stop:
    range(0, stop, 1), stop half the file, the rest of the file ranges."""
    stop = (1 << (size // 2 * 8)) - 1
    return fitted(lambda n: ranges_sharing((0, stop, 1), n), size)


# ---------------------------------------------------------------------------
# One state given to many objects: the file holds it once, in the memo, and
# each BUILD copies every key of it into its object.

STATE_FORMS = ["dict", "slots"]


def objects_sharing_a_state(keys, objects, form="dict"):
    """A list of `objects` ConfusionMatrix objects, each made by NEWOBJ of
    no arguments and given by BUILD one state of `keys` text keys (values
    None): form "dict", the one dict D, made for the first object and met
    again through its memo place by the others; form "slots", the slot state
    (None, D), the pair made anew for each object from the memo-held D."""
    state = None

    def given_state(p, first):
        nonlocal state
        p.add(b")\x81")
        p.memoize()
        if form == "slots":
            p.add(b"N")
        if first:
            p.add(b"}")
            state = p.memoize()
            for start in range(0, keys, 1000):
                p.add(b"(")
                for i in range(start, min(keys, start + 1000)):
                    p.text("k%d" % i)
                    p.add(b"N")
                p.add(b"u")
        else:
            p.get(state)
        if form == "slots":
            p.add(b"\x86")
            p.memoize()
        p.add(b"b")

    return made_by_one_class(objects, "quorlith.messages", "ConfusionMatrix", given_state)


def sharing_a_state(form, size=LARGEST):
    """A state of n keys given to n / 2 objects, as large as fits `size`:
    about 8,000 keys copied 4,000 times at 100 KB."""
    return fitted(lambda n: objects_sharing_a_state(n, n // 2, form), size)


# ---------------------------------------------------------------------------
# A run of one opcode that a reader keeps until the end of the file.


def run_of(op, size):
    """PROTO 5 and then `op` (b"(" MARK, or b")" EMPTY_TUPLE) up to `size`
    bytes, no frame: the unpickler keeps every one of them (a mark, or a
    stack entry) until it finds the file ends without a value."""
    return b"\x80\x05" + op * (size - 2)


# ---------------------------------------------------------------------------
# Nesting through references to siblings: a list of values x[0], x[1], ...,
# x[k] being `group` levels of one kind around x[k-1], taken through its memo
# place while it is still on the stack, waiting with the others for the
# list's APPENDS. Each value alone is shallow; together they nest as deep as
# the file is long.

GROUP = 100


def nested_beside(kind, size=LARGEST, group=GROUP):
    """The file of that list, about `size` bytes, of `kind`: "lists" ([x]),
    "tuples" ((x,)), "slices" (slice(None, x, None)); or "tuple key": the
    tuples, the last of them the one key of a dict, which the runtime hashes
    recursively, with no guard."""
    def make(n):
        p = Pickle()
        p.add(b"]")
        p.memoize()
        below, slices = None, None
        for k in range(n):
            if k % 1000 == 0:
                p.add(b"e(" if k else b"(")
            inner = (lambda p: p.add(b"N")) if below is None else (
                lambda p, below=below: p.get(below))
            if kind == "lists":
                top = None
                for _ in range(group):
                    p.add(b"]")
                    place = p.memoize()
                    top = place if top is None else top
                inner(p)
                p.add(b"a" * group)
                below = top
            elif kind == "slices":
                slices = slice_chain(p, group, inner, slices)
                below = p.places - 1
            else:
                inner(p)
                for _ in range(group):
                    p.add(b"\x85")
                    below = p.memoize()
        if kind == "tuple key":
            p.add(b"}")
            p.memoize()
            p.get(below)
            p.add(b"Ns")
        p.add(b"e")
        return p.data()

    return fitted(make, size)


# ---------------------------------------------------------------------------
# The shapes the suite and the bench read: {name: make(size)}.

PLACES = {"set": "in a set", "dict": "as dict keys", "frozenset": "in a frozenset",
          "result": "in a result's histogram", "names": "as a result's names"}
COLLIDING = [
    # every kind, in a set
    *[("pickled", kind, "set") for kind in KEYS],
    # the other places keys are filed
    *[("pickled", kind, container) for kind in ("tuples", "costly tuples")
      for container in ("dict", "frozenset", "result", "names")],
    ("pickled", "ints", "dict"),
    ("pickled", "costly frozensets", "frozenset"),
    *[("packed", kind, container) for kind in PACKED_KEYS for container in PACKED_CONTAINERS],
]
STEERED = [("pickled", "set"), ("pickled", "dict"), ("packed", "dict"), ("packed", "names")]
NESTED = ["lists", "tuples", "tuple key", "slices"]
SHAPES = {
    **{"%s: colliding %s %s" % (form, kind, PLACES[container]):
       (lambda size, form=form, kind=kind, container=container:
        colliding(kind, container, size, form))
       for form, kind, container in COLLIDING},
    **{"frozensets of one hash compared by subset, %d numbers each" % shared:
       (lambda size, shared=shared: frozensets_compared_by_subset(size, shared))
       for shared in (120, 149)},
    **{"keys hashing a shared tuple of %s" % kind:
       (lambda size, kind=kind: keys_hashing_slow_items(kind, size)) for kind in SLOW_TO_HASH},
    **{"%s: ints steered against a fixed mix %s" % (form, PLACES[container]):
       (lambda size, form=form, container=container: steered(container, size, form))
       for form, container in STEERED},
    "ranges dividing big ints": dividing_ranges,
    "ranges dividing big ints into long lengths": dividing_ranges_widely,
    "ranges keeping big lengths": long_ranges,
    **{"nested through siblings: %s" % kind: (lambda size, kind=kind: nested_beside(kind, size))
       for kind in NESTED},
    **{"objects given one %s state through the memo" % form:
       (lambda size, form=form: sharing_a_state(form, size)) for form in STATE_FORMS},
}
