"""What a job pool has made in this process and not yet undone, and its stop.

The pool's workers, descriptors and journal folder are noted in a native
record by the native calls that make them, and the pool reaps, signals and
closes through it. A stop asks the workers to end and waits for them, in
Python; then one native call (`finish`), which allocates nothing, undoes
whatever that left (a step failed for memory, say): the workers left are sent
SIGTERM, given a grace to remove their own files, then SIGKILL, and reaped; the
descriptors are closed; the journals of killed workers, the files they note and
the folder are removed. The record also finishes itself, natively, when it is
let go (a pool dropped unfinished). So no collector callback, finaliser or
exit hook runs Python code for the pool, where a signal's exception would be
lost."""

import _signal
import multiprocessing.connection
import os
import time

from .. import _fenwix_pool
from ._interrupts import asynchronous

_STOP_WORD = b""  # the message that tells an idle worker to end


class _Remains:
    """A pool's record (native) and its Python view: the workers (each
    listed before its fork until it is reaped), the journal folder's name and
    the lifeline. Only the process that made it (`owner`) may use it."""

    __slots__ = ("owner", "record", "workers", "journal", "lifeline", "stopping", "failed")

    def __init__(self):
        self.owner = os.getpid()
        self.record = _fenwix_pool.record()
        self.workers = []
        self.journal = None
        self.lifeline = None  # (read end, write end): the workers watch the read end
        self.stopping = False  # a stop has begun and not ended (an interrupt cut it short)
        self.failed = [None]  # made here: a stop that fails for memory makes nothing

    def stop(self):
        """Stops every worker and removes what they left. Idle workers are
        told to end and busy ones sent SIGTERM, and each is reaped as it ends,
        SIGKILL after 5 seconds; a stop made again after an interrupt cut one
        short skips that. Then the record undoes whatever is left, natively
        (see the module's text), so that a step that fails, memory running out
        included, leaves nothing. The first error is raised once that is done;
        an interrupt, or what a signal handler of the caller's raised, cuts the
        stop short, and leaves the rest to the next stop or to the record."""
        at_once, self.stopping = self.stopping, True
        failed = self.failed  # the first error, kept without making anything
        failed[0] = None  # one a stop cut short by an interrupt kept
        if not at_once:
            try:
                self._ask_and_wait(failed)
            except Exception as exc:
                if asynchronous(exc):
                    raise
                if failed[0] is None:
                    failed[0] = exc
        try:
            _fenwix_pool.finish(self.record, at_once)
        except Exception as exc:  # the journal folder could not be read: kept for the next try
            if asynchronous(exc):
                raise
            if failed[0] is None:
                failed[0] = exc
        self.workers.clear()  # the record has let every one go
        self.lifeline = None
        self.stopping = False
        error, failed[0] = failed[0], None
        if error is not None:
            raise error

    def _ask_and_wait(self, failed):
        workers = self.workers
        k = 0
        while k < len(workers):  # no copy of the list: making one can fail
            _step(failed, workers[k].ask_to_stop)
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


class _Worker:
    """One worker process as its pool knows it. It enters the pool's list
    before it is forked and leaves it only once it has been reaped; it is
    reaped and signalled through the pool's record."""

    __slots__ = ("record", "pid", "channel", "job", "exitcode", "told")

    def __init__(self, record):
        self.record = record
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
        exitcode = _fenwix_pool.reap(self.record, self.pid, block)
        if exitcode is False:
            return False
        self.pid, self.exitcode = None, exitcode
        return True

    def send_signal(self, number):
        if self.pid is not None:
            _fenwix_pool.signal_child(self.record, self.pid, number)

    def ask_to_stop(self):
        """An idle worker is told to end, a busy one is ended (SIGTERM). A
        word that cannot be sent, memory running out included, ends the worker
        too."""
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
