"""The object store: save_obj writes a file created exclusively with mode
0600 under a temporary name and renamed into place; load_obj reads back only
the package's own classes and plain values, in the packed form or through a
restricted unpickler; _merge_step is the reading step of the tree-model
module's one-step merge."""

import builtins
import copyreg
import importlib
import io
import os
import pickle
import secrets
import sys

from .. import _fenwix_pool, _sylvane_store
from ._interrupts import _InterruptsHeld
from ._packed import _PACKED_MODULE, _damaged, _pack, _unpacking

# The built-in callables that pickles of plain values name (protocol 5 has
# opcodes for the other plain types). Each makes an object of a fixed size
# from its arguments, so that a file cannot make more than its own length of
# data through them; list(range(10**9)) or bytearray(10**10) are refused.
_PLAIN_BUILTINS = frozenset({"complex", "range", "slice"})
_PACKAGE = "quorlith"


def _package_module(module, name):
    """The package module `module` when it is imported already; the
    tree-model module is imported for one of its stored classes. A name alone
    never imports anything else: a refused file changes nothing."""
    found = sys.modules.get(module)
    if found is None and module == _PACKED_MODULE and name in _sylvane_store.CLASS_NAMES:
        try:
            found = importlib.import_module(module)
        except ImportError:
            pass
    return found


def _allowed_class(module, name):
    """The class `module`.`name`, when the store reads its instances back:
    one of the plain built-ins, or a public class of a package module,
    bound under its own name there, as pickle names a class it stores (no
    class merely imported into a package module, no module attribute that
    happens to be a class). Anything else is UnpicklingError."""
    if module == "builtins" and name in _PLAIN_BUILTINS:
        return getattr(builtins, name)
    if ((module == _PACKAGE or module.startswith(_PACKAGE + ".")) and "." not in name
            and not name.startswith("_")):
        found = getattr(_package_module(module, name), name, None)
        if (isinstance(found, type) and getattr(found, "__module__", None) == module
                and getattr(found, "__qualname__", None) == name):
            return found
    raise pickle.UnpicklingError("refusing to load %s.%s" % (module, name))


class _RestrictedUnpickler(pickle.Unpickler):
    """Rebuilds only public classes defined in this package and plain values."""

    def find_class(self, module, name):
        return _allowed_class(module, name)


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
    (None, the object pickled there). The file is read whole either way: a
    length that a damaged pickle claims is then checked against what is there,
    not asked of the file. With `unshared`, a pickle holding one changeable
    object twice is refused."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(_sylvane_store.MAGIC):
        return data, None
    return None, _unpickled(data, unshared)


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


def _unpickled(data, unshared):
    """The object pickled in the bytes `data`. The pickle is checked first,
    in one native reading that follows the stream as the unpickler will
    (_sylvane_store.check_pickle): only what the runtime's pickler writes,
    nothing that claims more than the file holds or asks for more work than
    its size allows. The unpickler reports damaged data in more ways than
    one; every one of them is UnpicklingError here (_damaged())."""
    try:
        _sylvane_store.check_pickle(data, pickle.UnpicklingError, unshared, _extension_name)
        return _RestrictedUnpickler(io.BytesIO(data)).load()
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


def remove(path):
    """Deletes the file `path`."""
    os.remove(path)
