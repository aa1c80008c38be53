"""The object store: save_obj writes a file created exclusively with mode
0600 under a temporary name and renamed into place; load_obj reads back only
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
from ._interrupts import _InterruptsHeld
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
    """The temporary file of a save: its path, the path encoded (what the
    native removal takes, so that removing makes nothing), and its descriptor
    (-1 until it is made and once it is closed). Made empty, before the file,
    so that every step that makes something comes before the file exists."""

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


def _make_temporary(temporary, directory, path):
    """Creates the file of `temporary`: a new file in `directory`, next to
    the destination `path`, created exclusively, readable and writable by the
    owner only. In a pool worker its name is noted in the worker's journal
    first. Failing to create one is reported for `path`, the file the caller
    asked for, not for a name the caller never gave."""
    for _ in range(100):
        name = os.path.join(directory, ".fenwix-" + secrets.token_hex(8))
        encoded = os.fsencode(name)
        try:
            fd = _fenwix_pool.create_noted(encoded)
        except FileExistsError:
            continue
        except OSError as exc:
            raise type(exc)(exc.errno, exc.strerror, path) from None
        temporary.fd = fd
        temporary.path = name
        temporary.encoded = encoded
        return
    raise FileExistsError("no free temporary name in %s" % directory)


def save_obj(obj, path):
    """Stores `obj` in the file `path`, replacing it atomically. However it
    fails (memory running out included) it leaves no file of its own and no
    descriptor behind, and raises the error it failed with."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = _Temporary()
    try:
        # The file and its record in `temporary` together, or neither.
        with _InterruptsHeld():
            _make_temporary(temporary, directory, path)
        # Packing holds the collector off while it runs; pickling runs the
        # caller's hooks, which must find it as the caller left it.
        packed = _pack(obj)
        if packed is None:
            pickle.dump(obj, _Writer(temporary.fd), protocol=5)
        else:
            _Writer(temporary.fd).write(packed)
        with _InterruptsHeld():
            fd, temporary.fd = temporary.fd, -1
            os.close(fd)
        os.replace(temporary.path, path)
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


def load_obj(path):
    """The object that save_obj stored in `path`."""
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
    class's own code raises meanwhile is UnpicklingError too (_damaged())."""
    try:
        return _sylvane_store.load_pickle(source, pickle.UnpicklingError, unshared,
                                          _allowed_class, _extension_name)
    except Exception as exc:
        error = _damaged(exc)
        if error is None:
            raise
        raise error from exc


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
