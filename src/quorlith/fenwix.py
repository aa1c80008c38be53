"""Stand-in for the platform's system utilities, as far as quorlith.sylvane
uses them: an object store in files, file removal, a debug printer and a
small pool of worker processes.

It is deliberately small. The object store pickles (protocol 5) into a file
created exclusively with mode 0600 under a temporary name and renamed into
place, and reads back only the package's own classes and plain built-in
values. The pool runs each distinct job once, however often it is submitted,
in worker processes, and `finish` returns once every job has run.
"""

import builtins
import concurrent.futures
import gc
import importlib
import multiprocessing
import os
import pickle
import sys
import tempfile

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
            pickle.dump(obj, f, protocol=5)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def load_obj(path):
    """The object that save_obj stored in `path`."""
    with open(path, "rb") as f, _CollectorPaused():
        return _RestrictedUnpickler(f).load()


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
