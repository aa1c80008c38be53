"""The job pool: forks its workers itself, lists each one from before the
fork until it has reaped it, runs each distinct job once, and stops its
workers (and removes what they left) however it ends, memory running out
included: what it changes in this process (descriptors, children, the
signal mask) is changed in native calls that allocate nothing once the change
is made, and its stop goes on past a step that fails."""

import _signal
import atexit
import collections
import gc
import multiprocessing.connection
import os
import pickle
import secrets
import tempfile
import threading
import time
from concurrent.futures.process import BrokenProcessPool

from .. import _fenwix_pool
from ._channel import _Channel
from ._interrupts import _InterruptsHeld, asynchronous, watching
from ._journal import _remove_left_files
from ._worker import EXIT_BASE, EXIT_NO_MEMORY, EXIT_STATUSES, _flush_standard_streams
from ._worker import _worker_process

_STOP_WORD = b""  # the message that tells an idle worker to end

def _usable_processors():
    """How many processors this process may run on (its affinity set, which
    taskset and containers narrow), not how many the machine has. What a
    signal handler of the caller's raised is no system's refusal to tell."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError) as exc:
        if asynchronous(exc):
            raise
    try:
        import psutil
    except ImportError as exc:
        if asynchronous(exc):
            raise
        return os.cpu_count() or 1
    try:
        return len(psutil.Process().cpu_affinity()) or 1
    except (AttributeError, NotImplementedError, OSError, psutil.Error) as exc:
        if asynchronous(exc):
            raise
        return os.cpu_count() or 1


class _RemoteTraceback(Exception):
    def __str__(self):
        return self.args[0]


class _Worker:
    """One worker process as its pool knows it. It enters the pool's list
    before it is forked and leaves it only once it has been reaped."""

    __slots__ = ("pid", "channel", "job", "exitcode", "told")

    def __init__(self):
        self.pid = None  # until forked; None again once reaped
        self.channel = None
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
            except ProcessLookupError as exc:  # gone, unless a handler raised it
                if asynchronous(exc):
                    raise

    def ask_to_stop(self, at_once):
        """An idle worker is told to end, a busy one is ended (SIGTERM);
        `at_once` ends every one with SIGKILL. A word that cannot be sent,
        memory running out included, ends the worker too."""
        if at_once:
            self.send_signal(_signal.SIGKILL)
            return
        if self.job is None and self.channel is not None:
            if self.told:
                return
            try:
                self.channel.send(_STOP_WORD)
                self.told = True
                return
            except Exception as exc:
                if asynchronous(exc):
                    raise
        self.send_signal(_signal.SIGTERM)

    def wait_until_gone(self, deadline):
        """Waits for the process to end, until `deadline`, then ends it with
        SIGKILL; then closes its channel."""
        delay = 0.0001
        while not self.reap(False):
            left = deadline - time.monotonic()
            if left <= 0:
                self.send_signal(_signal.SIGKILL)
                self.reap(True)
                break
            time.sleep(min(delay, left))
            delay = min(delay * 2, 0.02)
        if self.channel is not None:
            self.channel.close()


class _Remains:
    """What a pool has made in this process and not yet undone: its workers
    (each listed before its fork until it is reaped), its journal folder's
    name and the lifeline. It is in _LEFT from before the pool makes any of
    them until a stop has undone them all, so that what a stop could not
    finish for lack of memory is finished once memory is back: by the pool's
    finaliser, or, once the pool is gone, by the next collection of the
    runtime's cycle collector, the next worker any pool forks or the process's
    exit, whichever comes first."""

    __slots__ = ("owner", "workers", "journal", "lifeline", "stopping", "running", "failed",
                 "listed", "abandoned")

    def __init__(self):
        self.owner = os.getpid()
        self.workers = []
        self.journal = None
        self.lifeline = None  # (read end, write end): the workers watch the read end
        self.stopping = False  # a stop has begun and not ended (an interrupt cut it short)
        self.running = False  # a stop is running: one nested in it (a finaliser) passes
        self.failed = [None]  # made here: a stop that fails for memory makes nothing
        self.listed = False  # in _LEFT
        self.abandoned = False  # its pool is gone: what is left is _LEFT's to finish

    def list_before_use(self):
        """In _LEFT before anything is made that a stop undoes."""
        if not self.listed:
            _LEFT.add(self)
            self.listed = True

    def left(self):
        return bool(self.workers) or self.journal is not None or self.lifeline is not None

    def stop(self):
        """Stops every worker (at once, unless it is idle) and removes the
        temporary files that a stopped worker left behind. A worker leaves the
        list only once it is gone, and the journal goes only after every
        worker: a stop cut short by an interrupt leaves the rest to the next
        one, which ends the workers left with SIGKILL. A step that fails
        (memory running out included) does not keep the later ones from
        running, and a round that leaves anything is followed by another, with
        SIGKILL; the first error is raised once they have. Once nothing is
        left, the remains leave _LEFT."""
        at_once, self.stopping = self.stopping, True
        failed = self.failed  # the first error, kept without making anything
        failed[0] = None  # one a stop cut short by an interrupt kept
        self.running = True
        try:
            rounds = 0
            while rounds < _STOP_ROUNDS:
                rounds += 1
                try:
                    self._stop_round(failed, at_once)
                except Exception as exc:
                    if asynchronous(exc):
                        raise
                    if failed[0] is None:
                        failed[0] = exc
                if not self.left():
                    _LEFT.discard(self)  # never makes anything
                    self.listed = False
                    break
                at_once = True
        finally:
            self.running = False
        self.stopping = False
        error, failed[0] = failed[0], None
        if error is not None:
            raise error

    def _stop_round(self, failed, at_once):
        workers = self.workers
        k = 0
        while k < len(workers):  # no copy of the list: making one can fail
            worker = workers[k]
            if not _step(failed, worker.ask_to_stop, at_once):
                _step(failed, worker.send_signal, _signal.SIGKILL)
            k += 1
        deadline = time.monotonic() + 5
        _step(failed, _wait_for_ends, workers, deadline)
        k = 0
        while k < len(workers):
            worker = workers[k]
            _step(failed, worker.wait_until_gone, deadline)
            if worker.pid is None:
                del workers[k]
            else:
                k += 1
        if workers:
            return
        if self.journal is not None and _step(failed, _remove_left_files, self.journal):
            self.journal = None
        with _InterruptsHeld():  # never closed twice: the numbers may be taken again
            lifeline, self.lifeline = self.lifeline, None
            if lifeline is not None:
                try:  # nothing made before either close
                    os.close(lifeline[0])
                finally:
                    os.close(lifeline[1])


# The remains of every pool of this process that has made anything a stop
# undoes, until a stop has undone it all (see _Remains).
_LEFT = set()
# One finisher at a time, a nested one passing: the lock of the process that
# made it, since a fork copies it as it is, perhaps held by a thread that the
# child does not have.
_FINISHING = (os.getpid(), threading.RLock())


def _finish_left():
    """Stops, at once, what the pools that are gone left. A pool still alive
    is its owner's to stop (at the process's exit, a daemon thread may still
    be using it). Raises nothing but an interrupt or what a signal handler
    of the caller's raised: what it cannot finish stays for the next time."""
    global _FINISHING
    if not _LEFT:
        return
    try:
        maker, finishing = _FINISHING
        if maker != os.getpid():
            finishing = threading.RLock()
            _FINISHING = (os.getpid(), finishing)
    except MemoryError:
        return
    if not finishing.acquire(blocking=False):
        return
    try:
        for remains in list(_LEFT):
            if remains.owner == os.getpid() and remains.abandoned and not remains.running:
                remains.stopping = True
                try:
                    remains.stop()
                except Exception as exc:
                    if asynchronous(exc):
                        raise
    except Exception as exc:  # no list to go through
        if asynchronous(exc):
            raise
    finally:
        finishing.release()


def _finish_left_after_collection(phase, info):
    if phase == "stop":
        _finish_left()


gc.callbacks.append(_finish_left_after_collection)
atexit.register(_finish_left)


class _JobPool:
    def __init__(self, processes):
        self._processes = processes or _usable_processors()
        self._remains = _Remains()
        self._waiting = collections.deque()  # jobs not started: (index, payload)
        self._submitted = set()
        self._failures = {}  # submission index -> error
        self._finished = False
        self._cancelled = False

    @property
    def _workers(self):
        return self._remains.workers

    @property
    def _journal(self):
        return self._remains.journal

    @watching
    def submit_tryget(self, logger=None, function=None, out=None, justcount=False, args=(),
                      kwargs=None):
        """Queues `function(*args, **kwargs)` unless the same call is queued
        already. `justcount` does not change whether a job runs: a job runs
        once, at its first submission. `logger` and `out` are not used. An
        interrupt (or any other error) while the job is being queued or
        started cancels the pool."""
        self._check_owner()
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
            self._cancelled = self._finished = True
            self._stop_after_failure()
            raise
        return None

    @watching
    def finish(self):
        """Waits for every job, stops the workers, and raises the error of
        the first failed job (in submission order), if any. A failed job, a
        worker that dies or an interrupt cancels the jobs not yet started and
        stops the workers at once."""
        self._check_owner()
        if self._cancelled:
            raise RuntimeError("the job pool was cancelled")
        self._finished = True
        try:
            self._run(block=True)
        except BaseException:
            self._cancelled = True
            self._stop_after_failure()
            raise
        self._stop()
        if self._failures:
            raise self._failures[min(self._failures)]
        return None

    @watching
    def cancel(self):
        """For a caller whose own work failed before `finish`: drops the jobs
        not yet started and stops the workers at once, as a failed job does.
        The pool is finished afterwards; nothing is raised for its jobs. It
        may be called again, also after an interrupt cut it short: it goes on
        where it was stopped, ending the workers left with SIGKILL."""
        self._check_owner()
        self._cancelled = self._finished = True
        self._stop()

    def _check_owner(self):
        """A pool copied into another process (by a fork, or in a job's
        arguments) is not that process's: its workers are another's children,
        and their channels another's."""
        owner = self._remains.owner
        if owner != os.getpid():
            raise RuntimeError("the job pool belongs to process %d" % owner)

    def _stop_after_failure(self):
        """The stop that follows an error: its own errors are dropped, so
        that the error it follows is raised, but an interrupt is not, nor
        what a signal handler of the caller's raised (it asks the caller to
        stop; the error it follows is its context)."""
        try:
            self._stop()
        except Exception as exc:
            if asynchronous(exc):
                raise

    def _stop(self):
        self._waiting.clear()
        self._remains.stop()

    def __del__(self):
        # The last resort, when the pool's owner dropped it unfinished or
        # mid-stop: what this stop cannot finish is _LEFT's.
        try:
            remains = self._remains
        except AttributeError:  # never made
            return
        remains.abandoned = True
        try:
            if remains.owner == os.getpid() and remains.left() and not remains.running:
                remains.stopping = True
                remains.stop()
        except Exception:
            pass

    def _run(self, block):
        """Hands waiting jobs to idle workers and takes their answers; with
        `block`, until no job is left. On the first failure the waiting jobs
        are dropped and the workers stopped."""
        while not self._failures:
            self._start_jobs()
            busy = [worker for worker in self._remains.workers if worker.job is not None]
            if not busy:
                return
            ready = multiprocessing.connection.wait([w.channel for w in busy],
                                                    timeout=1.0 if block else 0)
            if not ready:
                if not block:
                    return
                # A worker can end without its channel's end showing, when a process
                # that it forked holds its end still.
                ready = [w.channel for w in busy if w.reap(False)]
            for worker in busy:
                if worker.channel in ready:
                    self._take_answer(worker)
                    if self._finished and not self._waiting:
                        # No job will come: it ends while the others finish theirs.
                        worker.ask_to_stop(False)
        self._stop()

    def _start_jobs(self):
        while self._waiting:
            workers = self._remains.workers
            idle = [worker for worker in workers if worker.job is None and not worker.told]
            if not idle:
                if len(workers) >= self._processes:
                    return
                idle = [self._start_worker()]
            worker = idle[0]
            worker.job = self._waiting.popleft()
            try:
                worker.channel.send(worker.job[1])
            except OSError as exc:  # the worker has died: its channel tells
                if asynchronous(exc):
                    raise
                return

    def _start_worker(self):
        """A new worker, forked, in the list before the fork. Every step
        that can fail for memory comes before the change it records, or the
        change is made in a native call that allocates nothing after it."""
        _finish_left()  # what the pools gone before left, if memory let none finish it
        remains = self._remains
        remains.list_before_use()
        if remains.journal is None:
            # Only named here: the workers make the folder, so that a parent
            # killed before them leaves none. Finding the system's temporary
            # folder the first time writes a file there and removes it.
            with _InterruptsHeld():
                folder = tempfile.gettempdir()
            remains.journal = os.path.join(folder, "fenwix-pool-" + secrets.token_hex(16))
        with _InterruptsHeld():
            if remains.lifeline is None:
                remains.lifeline = _fenwix_pool.pipe()
        _flush_standard_streams()
        worker, theirs = _Worker(), _Channel()
        worker.channel = _Channel()
        parent = os.getpid()
        with _InterruptsHeld() as held:
            remains.workers.append(worker)
            try:
                worker.channel._fd, theirs._fd = _fenwix_pool.socket_pair()
                pid = _fenwix_pool.fork_worker()
                if pid == 0:  # the worker never runs on into its parent's code
                    try:
                        held.in_child()
                        _worker_process(theirs, remains.lifeline[0], remains.journal, parent)
                    finally:
                        os._exit(1)
                worker.pid = pid
            finally:
                theirs.close()
        return worker

    def _take_answer(self, worker):
        index = worker.job[0]
        try:
            if worker.pid is None and not worker.channel.poll():
                raise EOFError  # reaped, and no answer came
            answer = worker.channel.receive()
        except (EOFError, OSError) as exc:  # the worker has died
            if asynchronous(exc):
                raise
            worker.wait_until_gone(time.monotonic() + 1)
            self._failures[index] = _abrupt_end(worker.exitcode)
        else:
            # Memory running out here, in the middle of the answer or after
            # it, is this process's own error: it is raised as it is.
            try:
                error, remote = pickle.loads(answer)
            except MemoryError:
                raise
            except Exception as exc:  # an error that does not unpickle here
                if asynchronous(exc):
                    raise
                self._failures[index] = RuntimeError("a job failed: %r" % (exc,))
            else:
                if error is not None:
                    error.__cause__ = _RemoteTraceback(remote)
                    self._failures[index] = error
        worker.job = None

# A stop goes on for at most this many rounds while a failing step leaves
# workers, the journal or the lifeline behind.
_STOP_ROUNDS = 3


def _abrupt_end(exitcode):
    """The error of a job whose worker ended without answering: what the
    worker ran out of, as its exit status tells (MemoryError, or OSError with
    EMFILE, ENFILE or EAGAIN, the worker's end as its cause), else
    BrokenProcessPool."""
    broken = BrokenProcessPool(
        "a worker process ended abruptly (exit code %s) while running a job" % exitcode)
    if exitcode not in EXIT_STATUSES:
        return broken
    if exitcode == EXIT_NO_MEMORY:
        error = MemoryError("a worker of the job pool ran out of memory")
    else:
        number = exitcode - EXIT_BASE
        error = OSError(number, os.strerror(number))
    error.__cause__ = broken
    return error


def _step(failed, function, *args):
    """One step of a stop: whether it succeeded. An error is kept in
    `failed` (the first one), for after the steps that follow; an interrupt,
    or what a signal handler of the caller's raised, still cuts the stop
    short."""
    try:
        function(*args)
        return True
    except Exception as exc:
        if asynchronous(exc):
            raise
        if failed[0] is None:
            failed[0] = exc
        return False


def _wait_for_ends(workers, deadline):
    """Waits until the channel of every worker reaches its end (the worker is
    ending), or until `deadline`."""
    pending = [w.channel for w in workers if w.pid is not None and w.channel is not None]
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready = multiprocessing.connection.wait(pending, timeout=left)
        for channel in ready:
            try:
                channel.receive()  # an answer the stop made pointless
            except (EOFError, OSError) as exc:
                if asynchronous(exc):
                    raise
                pending.remove(channel)


@watching
def small_job_pool(logger=None, shutdown=True, terminate=True, kill=True, *, processes=None):
    """A new job pool of `processes` worker processes (by default one for
    each processor this process may run on). `logger`, `shutdown`,
    `terminate` and `kill` are accepted for the platform's interface;
    `finish` always stops the workers."""
    return _JobPool(processes)
