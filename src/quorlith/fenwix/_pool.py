"""The job pool: forks its workers itself, lists each one from before the
fork until it has reaped it, runs each distinct job once, and stops its
workers (and removes what they left) however it ends, memory running out
included: what it changes in this process (descriptors, children, the
signal mask) is changed in native calls that allocate nothing once the change
is made and note it in the pool's record, which undoes what a stop's own
steps could not (_remains)."""

import collections
import multiprocessing.connection
import os
import pickle
import secrets
import tempfile
import time
from concurrent.futures.process import BrokenProcessPool

from .. import _fenwix_pool
from ._channel import _Channel
from ._interrupts import _InterruptsHeld, asynchronous, watching
from ._remains import _Remains, _Worker
from ._worker import EXIT_BASE, EXIT_NO_MEMORY, EXIT_STATUSES, _flush_standard_streams
from ._worker import _worker_process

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
                        worker.ask_to_stop()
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
        remains = self._remains
        record = remains.record
        if remains.journal is None:
            # Only named here: the workers make the folder, so that a parent
            # killed before them leaves none. Finding the system's temporary
            # folder the first time writes a file there and removes it.
            with _InterruptsHeld():
                folder = tempfile.gettempdir()
            journal = os.path.join(folder, "fenwix-pool-" + secrets.token_hex(16))
            _fenwix_pool.name_journal(record, journal)
            remains.journal = journal
        with _InterruptsHeld():
            if remains.lifeline is None:
                remains.lifeline = _fenwix_pool.pipe(record)
        _flush_standard_streams()
        worker, theirs = _Worker(record), _Channel(record)
        worker.channel = _Channel(record)
        parent = os.getpid()
        with _InterruptsHeld() as held:
            remains.workers.append(worker)
            try:
                worker.channel._fd, theirs._fd = _fenwix_pool.socket_pair(record)
                pid = _fenwix_pool.fork_worker(record)
                if pid == 0:  # the worker never runs on into its parent's code
                    try:
                        _worker_process(theirs, remains.lifeline[0], remains.journal, parent, held)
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


@watching
def small_job_pool(logger=None, shutdown=True, terminate=True, kill=True, *, processes=None):
    """A new job pool of `processes` worker processes (by default one for
    each processor this process may run on). `logger`, `shutdown`,
    `terminate` and `kill` are accepted for the platform's interface;
    `finish` always stops the workers."""
    return _JobPool(processes)
