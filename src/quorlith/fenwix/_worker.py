"""A forked pool worker, from the fork to its end: it keeps only its pipe,
the lifeline and the standard streams, hands its parent watch to the native
side, runs the jobs it is sent and answers each; and the pipe's send, which
the pool uses too."""

import errno
import os
import pickle
import signal
import sys
import traceback

from .. import _fenwix_pool
from ._journal import _make_journal


def _run_job(payload):
    function, args, kwargs = pickle.loads(payload)
    function(*args, **kwargs)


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


def _worker_main(connection, lifeline, journal, parent):
    """A worker: runs the jobs it is sent, one at a time, and answers each
    with (None, None) or (error, traceback text). Answers its exit status."""
    journal_file = os.path.join(journal, str(os.getpid()))
    _make_journal(journal, journal_file)
    # A thread that needs no interpreter (a job inside one long native call
    # keeps it) ends the worker once the parent has gone or SIGTERM or SIGHUP
    # has come, its noted temporary files removed.
    _fenwix_pool.watch_parent(lifeline, parent, journal_file)
    while True:
        try:
            payload = connection.recv()
        except (EOFError, OSError):  # only the parent holds the other end
            _fenwix_pool.end_worker()
        if payload is None:
            # Told to end: its journal goes now, and the folder with the last
            # worker's, so that a parent killed later leaves nothing.
            _fenwix_pool.retire()
            return 0
        try:
            _run_job(payload)
            answer = (None, None)
        except BaseException as exc:  # the job's error goes back to the pool
            answer = (exc, traceback.format_exc())
        try:
            _send(connection, answer)
        except OSError:  # the parent has gone
            _fenwix_pool.end_worker()
        except Exception:  # an error that does not pickle
            _send(connection, (RuntimeError("%s: %s" % (type(answer[0]).__name__, answer[0])),
                               answer[1]))


def _send(connection, obj):
    """connection.send(obj), where a closed peer is an error (BrokenPipeError)
    and never SIGPIPE, whatever the signal's action (command-line tools set
    it to end the process): the signal is blocked in this thread around the
    write, and one the write raised is taken back before it is let through.
    The block is made inside the `try`: an interrupt raised as it returns
    still finds the signal let through again."""
    blocked_before = signal.SIGPIPE in signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
        connection.send(obj)
    finally:
        if not blocked_before:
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
