"""The object store: save_obj writes a new file with mode 0600 that has no
name until it is whole, then links it into place (where the file system
cannot make such a file: one created exclusively under a temporary name and
renamed); load_obj reads back only
the package's own classes and plain values, from the packed form, or from a
pickle through one native pass that checks it as it makes what it holds;
_merge_step is the reading step of the tree-model module's one-step merge."""

import builtins
import copyreg
import importlib
import os
import pickle
import secrets
import sys

from .. import _fenwix_pool, _sylvane_store
from ._classes import _STORED_CLASSES
from ._interrupts import _InterruptsHeld, asynchronous, watching
from ._packed import _damaged, _pack, _unpacking

# The built-in callables that pickles of plain values name (protocol 5 has
# opcodes for the other plain types; protocol 4 writes a byte array as a call
# of bytearray). The loader calls each only with the arguments the pickler
# writes, and charges what each keeps: list(range(10**9)) or
# bytearray(10**10) are refused.
_PLAIN_BUILTINS = frozenset({"bytearray", "complex", "range", "slice"})


def _refused(module, name, why):
    return pickle.UnpicklingError("refusing to load %s.%s: %s" % (module, name, why))


def _listed(names):
    """'a, b and c' of the sorted `names`."""
    names = sorted(names)
    return ", ".join(names[:-1]) + " and " + names[-1]


def _package_module(module, name):
    """The package module `module`, imported now if need be: only for a
    class the store reads back (_STORED_CLASSES), so that a refused name
    imports nothing and a refused file leaves the process as it was."""
    found = sys.modules.get(module)
    if found is not None:
        return found
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        if asynchronous(exc):
            raise
        raise _refused(module, name, "%s could not be imported" % module) from exc


def _allowed_class(module, name):
    """The class `module`.`name`, when the store reads its instances back:
    one of the plain built-ins, or a public class of a package module named
    in _STORED_CLASSES, bound under its own name there, as pickle names a
    class it stores (no class merely imported into a package module, no
    module attribute that happens to be a class). Anything else is
    UnpicklingError, saying why."""
    if module == "builtins":
        if name in _PLAIN_BUILTINS:
            return getattr(builtins, name)
        raise _refused(module, name, "of the built-ins, the store reads back only %s"
                       % _listed(_PLAIN_BUILTINS))
    names = _STORED_CLASSES.get(module)
    if names is None:
        raise _refused(module, name, "%s is not a module whose classes the store reads back"
                       " (it reads back those of %s)" % (module, _listed(_STORED_CLASSES)))
    if name not in names:
        raise _refused(module, name, "%s is not a public class defined in %s" % (name, module))
    found = getattr(_package_module(module, name), name, None)
    if (isinstance(found, type) and getattr(found, "__module__", None) == module
            and getattr(found, "__qualname__", None) == name):
        return found
    raise _refused(module, name, "%s.%s is bound to something other than the class defined"
                   " there" % (module, name))


def _extension_name(code):
    """(module, name) of the class that the extension code `code` stands
    for, when the store reads that class back: the unpickler then takes it
    from its cache of extension codes only when the cache holds that very
    class, and otherwise asks find_class, so that an extension code meets the
    same rule as a class named in full. Anything else is UnpicklingError."""
    key = copyreg._inverted_registry.get(code)
    if type(key) is not tuple or len(key) != 2:
        raise pickle.UnpicklingError("unregistered extension code %d" % code)
    found = _allowed_class(*key)
    cached = copyreg._extension_cache.get(code)
    if cached is not None and cached is not found:
        raise pickle.UnpicklingError("extension code %d stands for another object" % code)
    return key


class _Temporary:
    """The file a save writes: its descriptor (-1 until it is made and once
    it is closed) and, for a file made under a temporary name, that path and
    the path encoded (what the native removal takes, so that removing makes
    nothing; both None for a file without a name). Made empty, before the
    file, so that every step that makes something comes before the file
    exists."""

    __slots__ = ("path", "encoded", "fd")

    def __init__(self):
        self.path = self.encoded = None
        self.fd = -1


class _Writer:
    """The file pickle writes to: each piece written whole to a descriptor it
    does not own, unbuffered, so that nothing is left to write once the
    writing has stopped (a buffered file object would flush as it went away,
    when the number may belong to another file)."""

    __slots__ = ("_fd",)

    def __init__(self, fd):
        self._fd = fd

    def write(self, data):
        with memoryview(data) as whole, whole.cast("B") as view:
            done, size = 0, len(view)
            while done < size:
                done += os.write(self._fd, view[done:])
        return size


def _naming(exc, path):
    """The error `exc` of a step of saving to `path`, reported for `path`, the
    file the caller asked for, not for a name the caller never gave."""
    return type(exc)(exc.errno, exc.strerror, path)


def _make_temporary(temporary, directory, encoded_directory, path):
    """Creates the file of `temporary`, readable and writable by the owner
    only, in `directory`, next to the destination `path`: a file without a
    name, which a process ended at any moment takes with it; where the file
    system cannot make one, a new file created exclusively under a temporary
    name, which in a pool worker is noted in the worker's journal first."""
    try:
        fd = _fenwix_pool.create_unnamed(encoded_directory)
    except OSError as exc:
        raise _naming(exc, path) from None
    if fd is not None:
        temporary.fd = fd
        return
    for _ in range(100):
        name = os.path.join(directory, ".fenwix-" + secrets.token_hex(8))
        encoded = os.fsencode(name)
        try:
            fd = _fenwix_pool.create_noted(encoded)
        except FileExistsError:
            continue
        except OSError as exc:
            raise _naming(exc, path) from None
        temporary.fd = fd
        temporary.path = name
        temporary.encoded = encoded
        return
    raise FileExistsError("no free temporary name in %s" % directory)


@watching
def save_obj(obj, path):
    """Stores `obj` in the file `path`, replacing it atomically, once the
    file is one load_obj reads back (else pickle.PicklingError, saying why).
    However it fails (memory running out included) it leaves no file of its
    own and no descriptor behind, and raises the error it failed with: an
    exception that a signal handler of the caller's raises meanwhile goes on
    unchanged."""
    destination = os.fspath(path)  # once: each step saves to the same place
    directory = os.path.dirname(os.path.abspath(destination))
    encoded_directory = os.fsencode(directory)
    temporary = _Temporary()
    try:
        # The file and its record in `temporary` together, or neither, whatever
        # signal handler raises.
        with _InterruptsHeld():
            _make_temporary(temporary, directory, encoded_directory, path)
        # Packing holds the collector off while it runs; pickling runs the
        # caller's hooks, which must find it as the caller left it.
        packed = _pack(obj)
        if packed is None:
            _pickled(obj, temporary.fd)
            _read_back(_unpickled, temporary.fd, False)
        else:
            _read_back(_sylvane_store.unpack, *_unpacking(packed))
            _Writer(temporary.fd).write(packed)
        with _InterruptsHeld():
            fd, temporary.fd = temporary.fd, -1
            if temporary.path is None:
                # The last step, in one native call that closes `fd` on every
                # way out: where `path` is free, linked in under it; else
                # under a temporary name renamed over it, no signal landing
                # between the two. A process ended at any moment leaves the
                # old file or the new one, and no other.
                try:
                    _fenwix_pool.link_into_place(fd, destination, encoded_directory)
                except OSError as exc:
                    raise _naming(exc, path) from None
                return
            os.close(fd)
        try:
            os.replace(temporary.path, destination)
        except OSError as exc:
            if asynchronous(exc):
                raise
            raise _naming(exc, path) from None
    except BaseException:
        try:
            if temporary.encoded is not None:
                # First, and in one native call that makes nothing: signal
                # handlers run only between Python steps, so an interrupt
                # landing anywhere in here finds the file removed already.
                _fenwix_pool.discard(temporary.encoded)
        finally:
            if temporary.fd >= 0:  # nothing made before the close
                fd, temporary.fd = temporary.fd, -1
                os.close(fd)
        raise


# The types of plain values the pickler asks _Pickler about (it writes the
# others by opcodes of their own, before asking).
_PLAIN_CALLED = frozenset({range, slice, complex})
# A class pickles its instances as the pickler writes them by default (made
# by NEWOBJ of no arguments, then given their state) while it keeps these.
_DEFAULT_REDUCTION = (("__reduce_ex__", object.__reduce_ex__),
                      ("__reduce__", object.__reduce__))
_NEW_ARGUMENTS = ("__getnewargs_ex__", "__getnewargs__")
_OWN_STATE = "__getstate__"
# How the loaders begin the text of a file they refuse.
_DAMAGED = "damaged object file: "


def _named(cls):
    return "%s.%s" % (getattr(cls, "__module__", "?"), getattr(cls, "__qualname__", "?"))


def _cannot_store(what):
    return pickle.PicklingError("cannot store %s: load_obj reads back the package's own"
                                " objects only as the pickler writes them by default" % what)


def _stored_class(cls):
    """Whether load_obj reads the class `cls` back, by the name the pickler
    writes for it."""
    try:
        return _allowed_class(getattr(cls, "__module__", None),
                              getattr(cls, "__qualname__", None)) is cls
    except pickle.UnpicklingError as exc:
        if asynchronous(exc):
            raise
        return False


def _state_read_back(state):
    """Whether BUILD of `state` is what load_obj gives an object: None, a
    dict, or a pair of a dict (or None) and a dict of slots (or None)."""
    if type(state) is tuple and len(state) == 2:
        return _state_read_back(state[0]) and _state_read_back(state[1])
    return state is None or type(state) is dict


class _Pickler(pickle.Pickler):
    """The runtime's pickler with protocol 5, refusing (pickle.PicklingError)
    an object of a package class that it would write otherwise than load_obj
    reads it back: one whose class pickles by a hook or copyreg reducer of its
    own (written as a call of the class), or gives a state of another shape.
    The pickler asks about every object it writes by no opcode of its own;
    each class is looked at once a save. An object of a class the store does
    not read back is pickled as the runtime pickles it, its class's hooks
    run; save_obj's reading back then refuses the file."""

    def __init__(self, file):
        super().__init__(file, protocol=5)
        self._verdicts = {}

    def reducer_override(self, obj):
        cls = type(obj)
        if cls in _PLAIN_CALLED or isinstance(obj, type):
            return NotImplemented
        verdict = self._verdicts.get(cls)
        if verdict is None:
            verdict = self._verdicts[cls] = self._verdict(cls)
        if verdict is NotImplemented:
            return verdict
        if verdict is not _OWN_STATE:
            raise verdict
        # A __getstate__ of its own: the reduction the pickler would write,
        # if its state is one load_obj gives an object.
        reduced = obj.__reduce_ex__(5)
        if (type(reduced) is tuple and 3 <= len(reduced) <= 5
                and reduced[0] is copyreg.__newobj__ and reduced[1] == (cls,)
                and reduced[3:] == (None,) * (len(reduced) - 3)
                and _state_read_back(reduced[2])):
            return reduced
        raise _cannot_store("a %s whose state is of another shape" % _named(cls))

    @staticmethod
    def _verdict(cls):
        """NotImplemented: pickled as the runtime pickles it; _OWN_STATE,
        when a package class has a __getstate__ of its own; else the error
        to raise."""
        if not _stored_class(cls):
            return NotImplemented
        hooked = cls in copyreg.dispatch_table
        for name, default in _DEFAULT_REDUCTION:
            hooked = hooked or getattr(cls, name, None) is not default
        for name in _NEW_ARGUMENTS:
            hooked = hooked or hasattr(cls, name)
        if hooked:
            return _cannot_store("a %s, whose class pickles by a hook or reducer of its own"
                                 % _named(cls))
        if getattr(cls, "__getstate__", None) is not object.__getstate__:
            return _OWN_STATE
        return NotImplemented


def _read_back(read, *arguments):
    """Reads a file just written by `read(*arguments)`, as load_obj would,
    and drops what it makes: a file load_obj would refuse (too much work
    for its size, too many keys of one hash, nesting too deep) is
    pickle.PicklingError, so that save_obj never leaves a file that cannot
    be read back."""
    try:
        read(*arguments)
    except pickle.UnpicklingError as exc:
        if asynchronous(exc):  # a signal handler's, not the loader's finding
            raise
        why = str(exc)
        if why.startswith(_DAMAGED):
            why = why[len(_DAMAGED):]
        raise pickle.PicklingError("cannot store the object: load_obj would refuse the file"
                                   " it makes: %s" % why) from exc


def _pickled(obj, fd):
    """Pickles `obj` to the descriptor `fd` by _Pickler: nesting deeper than
    the runtime's pickler writes is pickle.PicklingError too, saying so."""
    try:
        _Pickler(_Writer(fd)).dump(obj)
    except RecursionError as exc:
        if asynchronous(exc):
            raise
        raise pickle.PicklingError(
            "cannot store the object: it nests deeper than the runtime's pickler writes (%s)"
            % exc) from exc


def _read(path, unshared=False):
    """(the file's bytes, None) when `path` holds the packed form, else
    (None, the object pickled there). A pickle is read once, in one native
    pass that checks it as it makes what it holds (_unpickled). With
    `unshared`, a pickle holding one changeable object twice is refused."""
    with open(path, "rb", buffering=0) as f:
        head = f.read(len(_sylvane_store.MAGIC))
        if head == _sylvane_store.MAGIC:
            return head + f.read(), None
        return None, _unpickled(f.fileno(), unshared)


@watching
def load_obj(path):
    """The object that save_obj stored in `path`. An exception that a signal
    handler of the caller's raises meanwhile goes on unchanged: only what the
    loader itself refuses is UnpicklingError."""
    data, loaded = _read(path)
    if data is None:
        return loaded
    # Unpacking holds the collector off while only its own code runs (the
    # unpickler runs the caller's code, with the collector as the caller left
    # it). What it made goes straight back: a step that made a collected
    # object now would start a collection over all of it.
    return _sylvane_store.unpack(*_unpacking(data))


def _unpickled(source, unshared):
    """The object pickled in `source` (a file descriptor, read from its
    start, or bytes), read by the store's own loader
    (_sylvane_store.load_pickle): only what the runtime's pickler writes,
    nothing that claims more than the file holds or asks for more work than
    its size allows, and only the classes _allowed_class allows. Whatever a
    class's own code raises meanwhile is UnpicklingError too (_damaged()),
    but for what a signal handler raises."""
    try:
        return _sylvane_store.load_pickle(source, pickle.UnpicklingError, unshared,
                                          _allowed_class, _extension_name)
    except Exception as exc:
        error = _damaged(exc)
        if error is None:
            raise
        raise error from exc


@watching
def _merge_step(path):
    """For the tree-model module, the file read as load_obj reads it, with the
    collector as the caller left it, but refusing a file in which one
    changeable object is reachable twice (a result file holds each record
    once; a merge adds each part's records into records it keeps): (the store
    module, its arguments) when `path` holds the packed form, to be merged
    with the store's `merge_into(*arguments, into)` (or, when that answers
    False, unpacked with `unpack(*arguments)`), else (None, the loaded
    object). The module holds the collector off around that native step
    alone."""
    data, loaded = _read(path, unshared=True)
    if data is None:
        return None, loaded
    return _sylvane_store, _unpacking(data, unshared=True)


def _merged_names():
    """For the tree-model module, a record of the names one collection merges
    from its result files, shared by all their merges, which refuses more of
    one hash than a collection allows (UnpicklingError): given to the
    store's `merge_into` as its last argument, and to _admit_names() for a
    part loaded before it is merged."""
    return _sylvane_store.merged_names()


def _admit_names(names, part, into):
    """Records in `names` (_merged_names()) the names of `part`, a loaded
    collection, that the result `into` lacks, before part is merged into it.
    Mappings of the caller's own types are left to the caller's merge."""
    mapping, held = part.interactions, into.interactions
    if type(mapping) is dict and type(held) is dict:
        _sylvane_store.admit_names(names, mapping, held, pickle.UnpicklingError)


def remove(path):
    """Deletes the file `path`."""
    os.remove(path)
