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
`finish` returns once every job has run. A failed job, a worker that dies,
an interrupt or `cancel` drops the jobs not yet started and stops the
workers; the temporary files of stopped workers are removed.
"""

import builtins
import collections
import copyreg
import importlib
import logging
import multiprocessing
import multiprocessing.connection
import os
import pickle
import secrets
import shutil
import signal
import sys
import tempfile
from concurrent.futures.process import BrokenProcessPool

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
    """Rebuilds only classes defined in this package and plain built-in values."""

    def find_class(self, module, name):
        if module == "builtins" and name in _PLAIN_BUILTINS:
            return getattr(builtins, name)
        if (module == _PACKAGE or module.startswith(_PACKAGE + ".")) and "." not in name:
            try:
                found = getattr(importlib.import_module(module), name, None)
            except ImportError:
                found = None
            # Only a class of that module, bound under its own name there, as
            # pickle names a class it stores: no class merely imported into a
            # package module, no module attribute that happens to be a class.
            if (isinstance(found, type) and getattr(found, "__module__", None) == module
                    and getattr(found, "__qualname__", None) == name):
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


# In a pool worker: the file in which the worker notes each temporary file
# before creating it, so that the pool can remove what a stopped or killed
# worker leaves behind.
_journal_fd = None

_EXCLUSIVE = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(
    os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)


def _temporary_file(directory):
    """(fd, path) of a new file next to the destination, created exclusively,
    readable and writable by the owner only."""
    for _ in range(100):
        temporary = os.path.join(directory, ".fenwix-" + secrets.token_hex(8))
        if _journal_fd is not None:
            os.write(_journal_fd, os.fsencode(temporary) + b"\0")
        try:
            return os.open(temporary, _EXCLUSIVE, 0o600), temporary
        except FileExistsError:
            if _journal_fd is not None:  # not ours: never to be removed
                os.write(_journal_fd, b"-" + os.fsencode(temporary) + b"\0")
    raise FileExistsError("no free temporary name in %s" % directory)


def save_obj(obj, path):
    """Stores `obj` in the file `path`, replacing it atomically."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = _temporary_file(directory)
    try:
        # Packing holds the collector off while it runs; pickling runs the
        # caller's hooks, which must find it as the caller left it.
        with os.fdopen(fd, "wb") as f:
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


# What _load answers when it has merged the file into `into`.
_MERGED = object()


def _load(path, into=None):
    """The object stored in `path`, or, when `into` is given and the file
    holds a packed list of one collection of interactions, _MERGED: that
    collection merged into `into` as `into.merge` would, its records made only
    for names new to `into`."""
    with open(path, "rb") as f:
        magic = _sylvane_store.MAGIC
        if f.read(len(magic)) != magic:
            f.seek(0)
            return _unpickled(f)
        f.seek(0)
        data = f.read()
    classes = _loading_classes()
    error = pickle.UnpicklingError
    if into is not None and _sylvane_store.merge_into(data, classes, _rebuild, error, into):
        return _MERGED
    # Unpacking holds the collector off while only its own code runs (the
    # unpickler and the merge run the caller's code, with the collector as the
    # caller left it). What it made goes straight back: a step that made a
    # collected object now would start a collection over all of it.
    return _sylvane_store.unpack(data, classes, _rebuild, error)


def _unpickled(f):
    """The object pickled in `f`. The unpickler reports damaged data in more
    ways than one; every one of them is UnpicklingError here."""
    try:
        return _RestrictedUnpickler(f).load()
    except (pickle.UnpicklingError, MemoryError, RecursionError, OSError):
        raise
    except Exception as exc:
        raise pickle.UnpicklingError("damaged object file: %s: %s" % (
            type(exc).__name__, exc)) from exc


def load_obj(path):
    """The object that save_obj stored in `path`."""
    return _load(path)


def _load_merged(path, into):
    """For the tree-model module: `for part in load_obj(path): into.merge(part)`
    takes one step when the file holds a packed result. Answers (True, None)
    when merged, else (False, the loaded object) for the caller to merge."""
    loaded = _load(path, into)
    return (True, None) if loaded is _MERGED else (False, loaded)


def remove(path):
    """Deletes the file `path`."""
    os.remove(path)


# The package's logger. As a library, the package adds no handler of its own
# but the null one: its records appear only where the application configures
# logging (say, logging.basicConfig(level=logging.DEBUG)).
_logger = logging.getLogger(_PACKAGE)
_logger.addHandler(logging.NullHandler())


def print_debug(text):
    """Logs `text` as one DEBUG record on the package's logger, "quorlith"."""
    _logger.debug("%s", text)


def _run_job(payload):
    function, args, kwargs = pickle.loads(payload)
    function(*args, **kwargs)


def _context():
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("fork" if "fork" in methods else "spawn")


def _usable_processors():
    """How many processors this process may run on (its affinity set, which
    taskset and containers narrow), not how many the machine has."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        pass
    try:
        import psutil

        return len(psutil.Process().cpu_affinity()) or 1
    except (ImportError, AttributeError, NotImplementedError, OSError, psutil.Error):
        return os.cpu_count() or 1


def _worker_main(connection, journal):
    """A worker: runs the jobs it is sent, one at a time, and answers each
    with (None, None) or (error, traceback text)."""
    # The pool's owner decides what an interrupt stops, and stops a worker
    # with SIGTERM whatever handler the owner had when the worker was forked.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    global _journal_fd
    _journal_fd = os.open(os.path.join(journal, str(os.getpid())),
                          os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    while True:
        try:
            payload = connection.recv()
        except (EOFError, OSError):
            return
        if payload is None:
            return
        try:
            _run_job(payload)
            answer = (None, None)
        except BaseException as exc:  # the job's error goes back to the pool
            import traceback

            answer = (exc, traceback.format_exc())
        try:
            connection.send(answer)
        except Exception as exc:  # an error that does not pickle
            connection.send((RuntimeError("%s: %s" % (type(answer[0]).__name__, answer[0])),
                             answer[1]))


class _RemoteTraceback(Exception):
    def __str__(self):
        return self.args[0]


class _Worker:
    def __init__(self, context, journal):
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(theirs, journal), daemon=True)
        self.process.start()
        theirs.close()
        self.job = None  # (submission index, payload) being run


class _JobPool:
    def __init__(self, processes):
        self._processes = processes or _usable_processors()
        self._workers = []
        self._waiting = collections.deque()  # jobs not started: (index, payload)
        self._submitted = set()
        self._failures = {}  # submission index -> error
        self._journal = None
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
        if self._failures:
            return None  # the pool has stopped; finish reports why
        self._waiting.append((len(self._submitted) - 1, payload))
        try:
            self._run(block=False)
        except BaseException:
            self._stop()
            raise
        return None

    def finish(self):
        """Waits for every job, stops the workers, and raises the error of
        the first failed job (in submission order), if any. A failed job, a
        worker that dies or an interrupt cancels the jobs not yet started and
        stops the workers at once."""
        self._finished = True
        try:
            self._run(block=True)
        finally:
            self._stop()
        if self._failures:
            raise self._failures[min(self._failures)]
        return None

    def cancel(self):
        """For a caller whose own work failed before `finish`: drops the jobs
        not yet started and stops the workers at once, as a failed job does.
        The pool is finished afterwards; nothing is raised for its jobs."""
        self._finished = True
        self._waiting.clear()
        self._stop()

    def _run(self, block):
        """Hands waiting jobs to idle workers and takes their answers; with
        `block`, until no job is left. On the first failure the waiting jobs
        are dropped and the workers stopped."""
        while not self._failures:
            self._start_jobs()
            busy = [worker for worker in self._workers if worker.job is not None]
            if not busy:
                return
            handles = [w.connection for w in busy] + [w.process.sentinel for w in busy]
            ready = multiprocessing.connection.wait(handles, timeout=None if block else 0)
            if not ready:
                return
            for worker in busy:
                self._take_answer(worker, ready)
        self._waiting.clear()
        self._stop()

    def _start_jobs(self):
        while self._waiting:
            idle = [worker for worker in self._workers if worker.job is None]
            if not idle:
                if len(self._workers) >= self._processes:
                    return
                if self._journal is None:
                    self._journal = tempfile.mkdtemp(prefix="fenwix-pool-")
                idle = [_Worker(_context(), self._journal)]
                self._workers.append(idle[0])
            worker = idle[0]
            worker.job = self._waiting.popleft()
            try:
                worker.connection.send(worker.job[1])
            except OSError:  # the worker has died: its sentinel tells
                return

    def _take_answer(self, worker, ready):
        index = worker.job[0]
        if worker.connection in ready or worker.connection.poll():
            try:
                error, remote = worker.connection.recv()
            except (EOFError, OSError):
                pass  # the worker has died: its sentinel tells
            except Exception as exc:  # an error that does not unpickle here
                self._failures[index] = RuntimeError("a job failed: %r" % (exc,))
                worker.job = None
                return
            else:
                worker.job = None
                if error is not None:
                    error.__cause__ = _RemoteTraceback(remote)
                    self._failures[index] = error
                return
        if worker.process.sentinel in ready:
            self._failures[index] = BrokenProcessPool(
                "a worker process ended abruptly (exit code %s) while running a job"
                % worker.process.exitcode)
            worker.job = None

    def _stop(self):
        """Stops every worker (at once, unless it is idle) and removes the
        temporary files that a stopped worker left behind."""
        workers, self._workers = self._workers, []
        for worker in workers:
            if worker.job is None and worker.process.is_alive():
                try:
                    worker.connection.send(None)
                except OSError:
                    pass
            else:
                worker.process.terminate()
        for worker in workers:
            worker.process.join(5)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
            worker.connection.close()
            worker.process.close()
        journal, self._journal = self._journal, None
        if journal is not None:
            _remove_left_files(journal)
            shutil.rmtree(journal, ignore_errors=True)


def _remove_left_files(journal):
    """Removes every temporary file that the pool's workers noted in the
    journal and that is still there: one a worker died holding."""
    for name in os.listdir(journal):
        with open(os.path.join(journal, name), "rb") as f:
            entries = f.read().split(b"\0")
        foreign = {entry[1:] for entry in entries if entry.startswith(b"-")}
        for entry in entries:
            if entry and not entry.startswith(b"-") and entry not in foreign:
                try:
                    os.unlink(entry)
                except OSError:
                    pass


def small_job_pool(logger=None, shutdown=True, terminate=True, kill=True, *, processes=None):
    """A new job pool of `processes` worker processes (by default one for
    each processor this process may run on). `logger`, `shutdown`,
    `terminate` and `kill` are accepted for the platform's interface;
    `finish` always stops the workers."""
    return _JobPool(processes)
