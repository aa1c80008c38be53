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

The pool forks its workers itself (POSIX). A worker holds nothing of its
parent's but its pipe, a lifeline pipe and the standard streams, and ends
within a second once its parent has gone, or at once on SIGTERM or SIGHUP,
removing its temporary files. The pool lists a worker from before the fork
until it has reaped it, so that an interrupt landing anywhere leaves every
worker to the next stop (`cancel`).
"""

import builtins
import collections
import copyreg
import errno
import gc
import importlib
import io
import logging
import multiprocessing.connection
import os
import pickle
import pickletools
import secrets
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures.process import BrokenProcessPool

from . import _sylvane_store

__all__ = ["save_obj", "load_obj", "remove", "print_debug", "small_job_pool"]

# The built-in callables that pickles of plain values name (protocol 5 has
# opcodes for the other plain types). Each makes an object of a fixed size
# from its arguments, so that a file cannot make more than its own length of
# data through them; list(range(10**9)) or bytearray(10**10) are refused.
_PLAIN_BUILTINS = frozenset({"complex", "range", "slice"})
_PACKAGE = "quorlith"


class _RestrictedUnpickler(pickle.Unpickler):
    """Rebuilds only public classes defined in this package and plain values."""

    def find_class(self, module, name):
        if module == "builtins" and name in _PLAIN_BUILTINS:
            return getattr(builtins, name)
        if ((module == _PACKAGE or module.startswith(_PACKAGE + ".")) and "." not in name
                and not name.startswith("_")):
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
_PACKED_CLASSES = _sylvane_store.CLASS_NAMES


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


def _rebuild(cls, state, slotstate, obj=None):
    """An instance of a class changed since its objects were stored, restored
    as pickle restores one: made by `__new__` (unless `obj`, one made already,
    is given), then given its state."""
    if obj is None:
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


class _InterruptsHeld:
    """A `with` block that Ctrl-C does not cut short: on the main thread (the
    only one that SIGINT interrupts) its Python handler merely notes the
    signal for the duration, and the handler the caller had runs as the block
    ends. It holds a step that makes a resource together with the record of
    it (a process and its place in the pool's list, a descriptor and the
    name that removes its file), so that an interrupt lands before or after
    the pair, never between."""

    __slots__ = ("_previous", "_noted")

    def __enter__(self):
        self._previous, self._noted = None, False
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):  # neither ignored nor ending the process
                signal.signal(signal.SIGINT, self._note)
                self._previous = previous
        return self

    def _note(self, signum, frame):
        self._noted = True

    def __exit__(self, *exc):
        previous, self._previous = self._previous, None
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
            if self._noted:
                previous(signal.SIGINT, sys._getframe(0))
        return False


def _temporary_file(directory, path):
    """A new file in `directory`, next to the destination `path`, created
    exclusively, readable and writable by the owner only, open for writing:
    (file, its path). In a pool worker its name is noted in the worker's
    journal first. Failing to create one is reported for `path`, the file the
    caller asked for, not for a name the caller never gave."""
    for _ in range(100):
        temporary = os.path.join(directory, ".fenwix-" + secrets.token_hex(8))
        try:
            fd = _sylvane_store.create_noted(temporary)
        except FileExistsError:
            continue
        except OSError as exc:
            raise type(exc)(exc.errno, exc.strerror, path) from None
        try:
            return os.fdopen(fd, "wb"), temporary
        except BaseException:
            os.close(fd)
            _sylvane_store.discard(temporary)
            raise
    raise FileExistsError("no free temporary name in %s" % directory)


def save_obj(obj, path):
    """Stores `obj` in the file `path`, replacing it atomically."""
    directory = os.path.dirname(os.path.abspath(path))
    made = None
    try:
        # The file and its name in `made` together, or neither.
        with _InterruptsHeld():
            made = _temporary_file(directory, path)
        # Packing holds the collector off while it runs; pickling runs the
        # caller's hooks, which must find it as the caller left it.
        with made[0] as f:
            packed = _pack(obj)
            if packed is None:
                pickle.dump(obj, f, protocol=5)
            else:
                f.write(packed)
        os.replace(made[1], path)
    except BaseException:
        if made is not None:
            # First, and in one native call: signal handlers run only between
            # Python steps, so an interrupt landing anywhere in here finds the
            # file removed already.
            _sylvane_store.discard(made[1])
            made[0].close()
        raise


# What _load answers when it has merged the file into `into`.
_MERGED = object()


def _read(path):
    """(the file's bytes, None) when `path` holds the packed form, else
    (None, the object pickled there). The file is read whole either way: a
    length that a damaged pickle claims is then checked against what is there,
    not asked of the file."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(_sylvane_store.MAGIC):
        return data, None
    return None, _unpickled(data)


def _unpacking(data):
    """The store's arguments for unpacking or merging the packed `data`."""
    return data, _loading_classes(), _rebuild, pickle.UnpicklingError


def _load(path, into=None):
    """The object stored in `path`, or, when `into` is given and the file
    holds a packed list of one collection of interactions, _MERGED: that
    collection merged into `into` as `into.merge` would, its records made only
    for names new to `into`."""
    data, loaded = _read(path)
    if data is None:
        return loaded
    arguments = _unpacking(data)
    if into is not None and _sylvane_store.merge_into(*arguments, into):
        return _MERGED
    # Unpacking holds the collector off while only its own code runs (the
    # unpickler and the merge run the caller's code, with the collector as the
    # caller left it). What it made goes straight back: a step that made a
    # collected object now would start a collection over all of it.
    return _sylvane_store.unpack(*arguments)


# The opcodes that store into the memo at an index the pickle gives: the
# unpickler makes its memo as long as the largest index.
_MEMO_PUTS = frozenset({"PUT", "BINPUT", "LONG_BINPUT"})


def _check_claims(data):
    """Raises ValueError when a length or memo index in the pickle `data`
    claims more than the data holds. The unpickler makes a bytes or bytearray
    object (and its memo) of the claimed size before it reads what should fill
    it, so that a few bytes could otherwise ask for gigabytes."""
    stream = io.BytesIO(data)
    # genops reads each argument with stream.read(n), which answers at most
    # what is left, and refuses an argument cut short.
    for opcode, arg, _ in pickletools.genops(stream):
        if opcode.name in _MEMO_PUTS and arg > len(data):
            raise ValueError("memo index %d in a file of %d bytes" % (arg, len(data)))
        if opcode.name == "FRAME" and arg > len(data) - stream.tell():
            raise ValueError("a frame of %d bytes, but only %d remain" % (
                arg, len(data) - stream.tell()))


def _unpickled(data):
    """The object pickled in the bytes `data`. The unpickler reports damaged
    data in more ways than one; every one of them is UnpicklingError here."""
    try:
        _check_claims(data)
        return _RestrictedUnpickler(io.BytesIO(data)).load()
    except (pickle.UnpicklingError, MemoryError, RecursionError, OSError):
        raise
    except Exception as exc:
        raise pickle.UnpicklingError("damaged object file: %s: %s" % (
            type(exc).__name__, exc)) from exc


# Objects that a result file may hold more than once: values that no merge
# changes in place.
_IMMUTABLE = frozenset({str, bytes, int, float, complex, bool, type(None), range})


def _refuse_shared(loaded):
    """Raises UnpicklingError when one changeable object (anything but a plain
    immutable value, or a tuple of such values) is reachable twice from
    `loaded`. A merge adds each part's records into records it keeps, so that
    one list reached from many parts of a file of a few bytes would be added
    to itself again and again. Walks with gc.get_referents, which runs no
    code of the objects' classes; classes themselves are not walked."""
    seen = set()
    pending = [loaded]
    while pending:
        obj = pending.pop()
        kind = type(obj)
        if kind in _IMMUTABLE or isinstance(obj, type):
            continue
        if id(obj) in seen:
            if kind is tuple and all(type(item) in _IMMUTABLE for item in obj):
                continue
            raise pickle.UnpicklingError(
                "damaged object file: a %s object stored more than once" % kind.__name__)
        seen.add(id(obj))
        pending.extend(gc.get_referents(obj))


def load_obj(path):
    """The object that save_obj stored in `path`."""
    return _load(path)


def _load_merged(path, into):
    """`for part in load_obj(path): into.merge(part)` in one step when the
    file holds a packed result. Answers (True, None) when merged, else
    (False, the loaded object) for the caller to merge."""
    loaded = _load(path, into)
    return (True, None) if loaded is _MERGED else (False, loaded)


def _merge_step(path):
    """For the tree-model module, the file read as load_obj reads it, with the
    collector as the caller left it: (the store module, its arguments) when
    `path` holds the packed form, to be merged with the store's
    `merge_into(*arguments, into)` (or, when that answers False, unpacked with
    `unpack(*arguments)`), else (None, the loaded object), refused when one
    changeable object is reachable twice in it (a result file holds each
    record once). The module holds the collector off around that native step
    alone."""
    data, loaded = _read(path)
    if data is None:
        _refuse_shared(loaded)
        return None, loaded
    return _sylvane_store, _unpacking(data)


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


def _usable_processors():
    """How many processors this process may run on (its affinity set, which
    taskset and containers narrow), not how many the machine has."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        pass
    try:
        import psutil
    except ImportError:
        return os.cpu_count() or 1
    try:
        return len(psutil.Process().cpu_affinity()) or 1
    except (AttributeError, NotImplementedError, OSError, psutil.Error):
        return os.cpu_count() or 1


def _flush_standard_streams():
    """Writes out what the standard streams buffer, so that a forked worker
    does not write it a second time."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass


def _keep_only_descriptors(kept):
    """Points every descriptor of this process but `kept` at the null device:
    a worker holds none of its parent's files, sockets or pipes (a listening
    socket, a pipe the parent's reader waits on). Closing them outright would
    let a number be taken again by a file of the worker's own while a stale
    object of the parent's still means to close it."""
    try:
        listed = os.listdir("/proc/self/fd")
    except OSError:
        try:
            listed = os.listdir("/dev/fd")
        except OSError:
            listed = None
    if listed is None:  # nothing to list them by: closed outright
        bounds = sorted(kept) + [os.sysconf("SC_OPEN_MAX") if hasattr(os, "sysconf") else 65536]
        low = 0
        for high in bounds:
            os.closerange(low, high)
            low = high + 1
        return
    null = os.open(os.devnull, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
    for name in listed:
        fd = int(name)
        if fd in kept or fd == null:
            continue
        try:
            os.fstat(fd)
        except OSError:
            continue  # the listing's own descriptor, closed since
        try:
            os.dup2(null, fd, inheritable=False)
        except OSError as exc:
            # A number the process may not use, such as one reserved by a
            # tool running it (valgrind keeps its own above the limit).
            if exc.errno != errno.EBADF:
                raise
    os.close(null)


def _make_journal(journal, journal_file):
    """Makes the worker's journal file, and the pool's journal folder unless
    another of its workers has: the pool only names the folder (an
    unguessable name), so that no process but a worker, which removes it,
    makes it. One found there must be this user's own folder, closed to
    others."""
    while True:
        try:
            os.mkdir(journal, 0o700)
        except FileExistsError:
            try:
                found = os.lstat(journal)
            except FileNotFoundError:  # removed meanwhile by a worker told to end
                continue
            if (not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid()
                    or found.st_mode & 0o077):
                raise PermissionError(errno.EACCES, "not the job pool's own folder",
                                      journal) from None
        try:
            os.close(os.open(journal_file, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
                             | os.O_NOFOLLOW, 0o600))
            return  # the folder stays while the file is in it
        except FileNotFoundError:  # removed meanwhile by a worker told to end
            continue


def _worker_main(connection, lifeline, journal, parent):
    """A worker: runs the jobs it is sent, one at a time, and answers each
    with (None, None) or (error, traceback text). Answers its exit status."""
    journal_file = os.path.join(journal, str(os.getpid()))
    _make_journal(journal, journal_file)
    # A thread that needs no interpreter (a job inside one long native call
    # keeps it) ends the worker once the parent has gone or SIGTERM or SIGHUP
    # has come, its noted temporary files removed.
    _sylvane_store.watch_parent(lifeline, parent, journal_file)
    while True:
        try:
            payload = connection.recv()
        except (EOFError, OSError):  # only the parent holds the other end
            _sylvane_store.end_worker()
        if payload is None:
            # Told to end with nothing of its own left: its journal goes now,
            # and the folder with the last worker's, so that a parent killed
            # later leaves nothing.
            for step, name in ((os.unlink, journal_file), (os.rmdir, journal)):
                try:
                    step(name)
                except OSError:
                    pass
            return 0
        try:
            _run_job(payload)
            answer = (None, None)
        except BaseException as exc:  # the job's error goes back to the pool
            answer = (exc, traceback.format_exc())
        try:
            _send(connection, answer)
        except OSError:  # the parent has gone
            _sylvane_store.end_worker()
        except Exception:  # an error that does not pickle
            _send(connection, (RuntimeError("%s: %s" % (type(answer[0]).__name__, answer[0])),
                               answer[1]))


def _send(connection, obj):
    """connection.send(obj), where a closed peer is an error (BrokenPipeError)
    and never SIGPIPE, whatever the signal's action (command-line tools set
    it to end the process): the signal is blocked in this thread around the
    write, and one the write raised is taken back before it is let through."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    try:
        connection.send(obj)
    finally:
        if signal.SIGPIPE not in mask:
            try:
                signal.sigtimedwait({signal.SIGPIPE}, 0)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGPIPE})


def _worker_process(connection, lifeline, journal, parent):
    """The forked worker, from the fork to its end; never returns."""
    status = 1
    try:
        # The pool's owner decides what an interrupt stops, and stops a worker
        # with SIGTERM whatever handler the owner had; SIGINT, blocked across
        # the fork, is ignored before it is let through. SIGTERM and SIGHUP
        # stay blocked until the worker's watcher takes them.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        _keep_only_descriptors({0, 1, 2, connection.fileno(), lifeline})
        status = _worker_main(connection, lifeline, journal, parent)
    except BaseException:
        try:
            traceback.print_exc()
        except BaseException:
            pass
    finally:
        _flush_standard_streams()
        os._exit(status)


_BLOCKED_ACROSS_FORK = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class _RemoteTraceback(Exception):
    def __str__(self):
        return self.args[0]


class _Worker:
    """One worker process as its pool knows it. It enters the pool's list
    before it is forked and leaves it only once it has been reaped."""

    __slots__ = ("pid", "connection", "job", "exitcode", "told")

    def __init__(self):
        self.pid = None  # until forked; None again once reaped
        self.connection = None
        self.job = None  # (submission index, payload) being run
        self.exitcode = None
        self.told = False  # sent the word to end

    def reap(self, block):
        """Whether the process is gone (reaped now or before); with `block`,
        waits for it."""
        if self.pid is None:
            return True
        with _InterruptsHeld():  # reaped and forgotten together
            try:
                pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
            except ChildProcessError:  # reaped by another (SIGCHLD ignored)
                pid, status = self.pid, None
            if pid == 0:
                return False
            self.pid = None
            self.exitcode = None if status is None else os.waitstatus_to_exitcode(status)
        return True

    def send_signal(self, number):
        if self.pid is not None:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass

    def ask_to_stop(self, at_once):
        """An idle worker is told to end, a busy one is ended (SIGTERM);
        `at_once` ends every one with SIGKILL."""
        if at_once:
            self.send_signal(signal.SIGKILL)
            return
        if self.job is None and self.connection is not None:
            if self.told:
                return
            try:
                _send(self.connection, None)
                self.told = True
                return
            except (OSError, ValueError):
                pass
        self.send_signal(signal.SIGTERM)

    def wait_until_gone(self, deadline):
        """Waits for the process to end, until `deadline`, then ends it with
        SIGKILL; then closes the pipe."""
        delay = 0.0001
        while not self.reap(False):
            left = deadline - time.monotonic()
            if left <= 0:
                self.send_signal(signal.SIGKILL)
                self.reap(True)
                break
            time.sleep(min(delay, left))
            delay = min(delay * 2, 0.02)
        if self.connection is not None:
            self.connection.close()


class _JobPool:
    def __init__(self, processes):
        self._processes = processes or _usable_processors()
        self._owner = os.getpid()
        self._workers = []
        self._waiting = collections.deque()  # jobs not started: (index, payload)
        self._submitted = set()
        self._failures = {}  # submission index -> error
        self._journal = None
        self._lifeline = None  # (read end, write end): the workers watch the read end
        self._finished = False
        self._cancelled = False
        self._stopping = False  # a stop has begun and not ended

    def submit_tryget(self, logger=None, function=None, out=None, justcount=False, args=(),
                      kwargs=None):
        """Queues `function(*args, **kwargs)` unless the same call is queued
        already. `justcount` does not change whether a job runs: a job runs
        once, at its first submission. `logger` and `out` are not used. An
        interrupt (or any other error) while the job is being queued or
        started cancels the pool."""
        if self._finished:
            raise RuntimeError("the job pool has finished")
        payload = pickle.dumps((function, tuple(args), dict(kwargs or {})), protocol=5)
        try:
            if payload in self._submitted:
                return None
            self._submitted.add(payload)
            if self._failures:
                return None  # the pool has stopped; finish reports why
            self._waiting.append((len(self._submitted) - 1, payload))
            self._run(block=False)
        except BaseException:
            self.cancel()
            raise
        return None

    def finish(self):
        """Waits for every job, stops the workers, and raises the error of
        the first failed job (in submission order), if any. A failed job, a
        worker that dies or an interrupt cancels the jobs not yet started and
        stops the workers at once."""
        if self._cancelled:
            raise RuntimeError("the job pool was cancelled")
        self._finished = True
        completed = False
        try:
            self._run(block=True)
            completed = True
        finally:
            if not completed:
                self._cancelled = True
            self._stop()
        if self._failures:
            raise self._failures[min(self._failures)]
        return None

    def cancel(self):
        """For a caller whose own work failed before `finish`: drops the jobs
        not yet started and stops the workers at once, as a failed job does.
        The pool is finished afterwards; nothing is raised for its jobs. It
        may be called again, also after an interrupt cut it short: it goes on
        where it was stopped, ending the workers left with SIGKILL."""
        self._cancelled = self._finished = True
        self._stop()

    def __del__(self):
        # The last resort, when the pool's owner dropped it mid-stop.
        try:
            if os.getpid() == self._owner and (self._workers or self._journal or self._lifeline):
                self._stopping = True
                self._stop()
        except Exception:
            pass

    def _run(self, block):
        """Hands waiting jobs to idle workers and takes their answers; with
        `block`, until no job is left. On the first failure the waiting jobs
        are dropped and the workers stopped."""
        while not self._failures:
            self._start_jobs()
            busy = [worker for worker in self._workers if worker.job is not None]
            if not busy:
                return
            ready = multiprocessing.connection.wait([w.connection for w in busy],
                                                    timeout=1.0 if block else 0)
            if not ready:
                if not block:
                    return
                # A worker can end without its pipe's end showing, when a process
                # that it forked holds its end still.
                ready = [w.connection for w in busy if w.reap(False)]
            for worker in busy:
                if worker.connection in ready:
                    self._take_answer(worker)
                    if self._finished and not self._waiting:
                        # No job will come: it ends while the others finish theirs.
                        worker.ask_to_stop(False)
        self._stop()

    def _start_jobs(self):
        while self._waiting:
            idle = [worker for worker in self._workers if worker.job is None and not worker.told]
            if not idle:
                if len(self._workers) >= self._processes:
                    return
                idle = [self._start_worker()]
            worker = idle[0]
            worker.job = self._waiting.popleft()
            try:
                _send(worker.connection, worker.job[1])
            except OSError:  # the worker has died: its pipe tells
                return

    def _start_worker(self):
        """A new worker, forked, in the list before the fork."""
        if self._journal is None:
            # Only named here: the workers make the folder, so that a parent
            # killed before them leaves none.
            self._journal = os.path.join(tempfile.gettempdir(),
                                         "fenwix-pool-" + secrets.token_hex(16))
        with _InterruptsHeld():
            if self._lifeline is None:
                self._lifeline = os.pipe()
        _flush_standard_streams()
        worker = _Worker()
        with _InterruptsHeld():
            self._workers.append(worker)
            worker.connection, theirs = multiprocessing.connection.Pipe()
            parent = os.getpid()
            # Blocked across the fork, so that the worker inherits them blocked
            # until it ignores SIGINT (a Ctrl-C reaches the whole process group)
            # and its watcher takes the signals that end it.
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, _BLOCKED_ACROSS_FORK)
            try:
                pid = os.fork()
                if pid == 0:  # the worker never runs on into its parent's code
                    try:
                        _worker_process(theirs, self._lifeline[0], self._journal, parent)
                    finally:
                        os._exit(1)
                worker.pid = pid
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                theirs.close()
        return worker

    def _take_answer(self, worker):
        index = worker.job[0]
        try:
            if worker.pid is None and not worker.connection.poll():
                raise EOFError  # reaped, and no answer came
            error, remote = worker.connection.recv()
        except (EOFError, OSError):  # the worker has died
            worker.wait_until_gone(time.monotonic() + 1)
            self._failures[index] = BrokenProcessPool(
                "a worker process ended abruptly (exit code %s) while running a job"
                % worker.exitcode)
        except Exception as exc:  # an error that does not unpickle here
            self._failures[index] = RuntimeError("a job failed: %r" % (exc,))
        else:
            if error is not None:
                error.__cause__ = _RemoteTraceback(remote)
                self._failures[index] = error
        worker.job = None

    def _stop(self):
        """Stops every worker (at once, unless it is idle) and removes the
        temporary files that a stopped worker left behind. A worker leaves the
        list only once it is gone, and the journal goes only after every
        worker: a stop cut short by an interrupt leaves the rest to the next
        one, which ends the workers left with SIGKILL. A step that fails does
        not keep the later ones from running; the first error is raised once
        they have."""
        self._waiting.clear()
        at_once, self._stopping = self._stopping, True
        failed = []
        for worker in list(self._workers):
            _step(failed, worker.ask_to_stop, at_once)
        deadline = time.monotonic() + 5
        _step(failed, _wait_for_ends, self._workers, deadline)
        for worker in list(self._workers):
            _step(failed, worker.wait_until_gone, deadline)
            if worker.pid is None:
                self._workers.remove(worker)
        if not self._workers:
            if self._journal is not None:
                _step(failed, _remove_left_files, self._journal)
                shutil.rmtree(self._journal, ignore_errors=True)
                self._journal = None
            with _InterruptsHeld():  # never closed twice: the numbers may be taken again
                lifeline, self._lifeline = self._lifeline, None
                for fd in lifeline or ():
                    _step(failed, os.close, fd)
        self._stopping = False
        if failed:
            raise failed[0]


def _step(failed, function, *args):
    """One step of a stop: an error is kept in `failed`, for after the steps
    that follow; an interrupt still cuts the stop short."""
    try:
        function(*args)
    except Exception as exc:
        failed.append(exc)


def _wait_for_ends(workers, deadline):
    """Waits until the pipe of every worker reaches its end (the worker is
    ending), or until `deadline`."""
    pending = [w.connection for w in workers if w.pid is not None and w.connection is not None]
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready = multiprocessing.connection.wait(pending, timeout=left)
        for connection in ready:
            try:
                connection.recv_bytes()  # an answer the stop made pointless
            except (EOFError, OSError):
                pending.remove(connection)


def _remove_left_files(journal):
    """Removes every temporary file that the pool's workers noted in the
    journal and that is still there: one a worker died holding. A failure is
    the pool's own, not one of a name the caller gave."""
    try:
        names = os.listdir(journal)
    except FileNotFoundError:  # never made, or removed by its last worker
        return
    except OSError as exc:
        raise type(exc)(exc.errno, "the job pool cannot list its workers' temporary files: "
                        + exc.strerror) from None
    for name in names:
        _sylvane_store.remove_noted(os.path.join(journal, name))


def small_job_pool(logger=None, shutdown=True, terminate=True, kill=True, *, processes=None):
    """A new job pool of `processes` worker processes (by default one for
    each processor this process may run on). `logger`, `shutdown`,
    `terminate` and `kill` are accepted for the platform's interface;
    `finish` always stops the workers."""
    return _JobPool(processes)
