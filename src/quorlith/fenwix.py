"""Stand-in for the platform's system utilities, as far as quorlith.sylvane
uses them: an object store in files, file removal, a debug printer and a
small pool of worker processes.

It is deliberately small. The object store writes into a file created
exclusively with mode 0600 under a temporary name and renamed into place,
and reads back only the package's own classes and plain built-in values.
A list made only of the tree-model module's own objects and plain values
(None, bool, int, float, str, list, tuple, dict) is stored in a compact
packed form; anything else is pickled (protocol 5). The pool runs each
distinct job once, however often it is submitted, in worker processes, and
`finish` returns once every job has run.
"""

import builtins
import concurrent.futures
import copyreg
import gc
import importlib
import multiprocessing
import os
import pickle
import sys
import tempfile

from . import _sylvane_store

__all__ = ["save_obj", "load_obj", "remove", "print_debug", "small_job_pool"]

# Built-in types a stored object may be rebuilt from.
_PLAIN_BUILTINS = frozenset(
    {
        "bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int",
        "list", "range", "set", "slice", "str", "tuple",
    }
)
_PACKAGE = "quorlith"


class _RestrictedUnpickler(pickle.Unpickler):
    """Rebuilds only classes of this package and plain built-in values."""

    def find_class(self, module, name):
        if module == "builtins" and name in _PLAIN_BUILTINS:
            return getattr(builtins, name)
        if (module == _PACKAGE or module.startswith(_PACKAGE + ".")) and "." not in name:
            found = getattr(importlib.import_module(module), name, None)
            if isinstance(found, type):
                return found
        raise pickle.UnpicklingError("refusing to load %s.%s" % (module, name))


# The tree-model module and its classes that the packed form stores; a
# class is written as its index in this list.
_PACKED_MODULE = _PACKAGE + ".sylvane"
_PACKED_CLASSES = (
    "XgbTree", "XgbTreeNode", "FeatureInteractions", "FeatureInteraction", "SplitValueHistogram",
)


def _packed_classes(module):
    """The classes bound in the tree-model module right now, by name, as
    pickle would find them."""
    return tuple(getattr(module, name, None) for name in _PACKED_CLASSES)


def _saving_classes(module):
    """The classes whose instances may be packed: those bound under their own
    name in their own module, as pickle requires of a class it stores."""
    return tuple(
        cls if getattr(cls, "__module__", None) == _PACKED_MODULE
        and getattr(cls, "__qualname__", None) == name else None
        for name, cls in zip(_PACKED_CLASSES, _packed_classes(module))
    )


def _pack(obj):
    """The packed form of `obj`, or None when it is not a list of the
    tree-model module's own objects made only of plain values."""
    if type(obj) is not list or not obj:
        return None
    module = sys.modules.get(_PACKED_MODULE)
    if module is None:
        return None
    classes = _saving_classes(module)
    if type(obj[0]) not in classes or any(cls in copyreg.dispatch_table for cls in classes):
        return None
    return _sylvane_store.pack(obj, classes)


def _rebuild(cls, state, slotstate):
    """An instance of a class changed since its objects were stored, restored
    as pickle restores one: made by `__new__`, then given its state."""
    obj = cls.__new__(cls)
    setstate = getattr(obj, "__setstate__", None)
    if setstate is not None:
        setstate(state if slotstate is None else (state, slotstate))
        return obj
    if state:
        inst_dict = obj.__dict__
        for key, value in state.items():
            inst_dict[key] = value
    if slotstate:
        for key, value in slotstate.items():
            setattr(obj, key, value)
    return obj


def _loading_classes():
    classes = _packed_classes(importlib.import_module(_PACKED_MODULE))
    for name, cls in zip(_PACKED_CLASSES, classes):
        if not isinstance(cls, type):
            raise pickle.UnpicklingError("refusing to load %s.%s" % (_PACKED_MODULE, name))
    return classes


class _CollectorPaused:
    """Pickling a large result makes, and unpickling rebuilds, many small
    objects without reference cycles; the cycle collector would only walk the
    whole live heap again and again meanwhile."""

    def __enter__(self):
        self.collecting = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.collecting:
            gc.enable()


def save_obj(obj, path):
    """Stores `obj` in the file `path`, replacing it atomically."""
    directory = os.path.dirname(os.path.abspath(path))
    # mkstemp creates the file exclusively, readable and writable by the owner only.
    fd, temporary = tempfile.mkstemp(prefix=".fenwix-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f, _CollectorPaused():
            packed = _pack(obj)
            if packed is None:
                pickle.dump(obj, f, protocol=5)
            else:
                f.write(packed)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _load(path, into=None):
    """(merged, loaded): the object stored in `path`, or, when `into` is given
    and the file holds a packed list of one collection of interactions, that
    collection merged into `into` as `into.merge` would, its records made only
    for names new to `into` (then merged is True and loaded None)."""
    with open(path, "rb") as f, _CollectorPaused():
        magic = _sylvane_store.MAGIC
        if f.read(len(magic)) != magic:
            f.seek(0)
            return False, _RestrictedUnpickler(f).load()
        f.seek(0)
        data = f.read()
        classes = _loading_classes()
        error = pickle.UnpicklingError
        if into is not None and _sylvane_store.merge_into(data, classes, _rebuild, error, into):
            return True, None
        return False, _sylvane_store.unpack(data, classes, _rebuild, error)


def load_obj(path):
    """The object that save_obj stored in `path`."""
    return _load(path)[1]


def _load_merged(path, into):
    """For the tree-model module: `for part in load_obj(path): into.merge(part)`
    takes one step when the file holds a packed result. Answers (True, None)
    when merged, else (False, the loaded object) for the caller to merge."""
    return _load(path, into)


def remove(path):
    """Deletes the file `path`."""
    os.remove(path)


def print_debug(text):
    """Writes `text` as one line to standard error."""
    sys.stderr.write("%s\n" % (text,))
    sys.stderr.flush()


def _run_job(payload):
    function, args, kwargs = pickle.loads(payload)
    function(*args, **kwargs)


def _context():
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("fork" if "fork" in methods else "spawn")


class _JobPool:
    def __init__(self, processes):
        self._processes = processes or os.cpu_count() or 1
        self._executor = None
        self._futures = []
        self._submitted = set()
        self._finished = False

    def submit_tryget(self, logger=None, function=None, out=None, justcount=False, args=(),
                      kwargs=None):
        """Queues `function(*args, **kwargs)` unless the same call is queued
        already. `justcount` does not change whether a job runs: a job runs
        once, at its first submission. `logger` and `out` are not used."""
        if self._finished:
            raise RuntimeError("the job pool has finished")
        payload = pickle.dumps((function, tuple(args), dict(kwargs or {})), protocol=5)
        if payload in self._submitted:
            return None
        self._submitted.add(payload)
        if self._executor is None:
            self._executor = concurrent.futures.ProcessPoolExecutor(
                max_workers=self._processes, mp_context=_context()
            )
        self._futures.append(self._executor.submit(_run_job, payload))
        return None

    def finish(self):
        """Waits for every job, stops the workers, and raises the error of
        the first failed job (in submission order), if any."""
        self._finished = True
        futures, self._futures = self._futures, []
        executor, self._executor = self._executor, None
        try:
            concurrent.futures.wait(futures)
        finally:
            if executor is not None:
                executor.shutdown(wait=True)
        for future in futures:
            error = future.exception()
            if error is not None:
                raise error
        return None


def small_job_pool(logger=None, shutdown=True, terminate=True, kill=True, *, processes=None):
    """A new job pool of `processes` worker processes (the processor count by
    default). `logger`, `shutdown`, `terminate` and `kill` are accepted for
    the platform's interface; `finish` always stops the workers."""
    return _JobPool(processes)
