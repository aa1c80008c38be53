"""A forked pool worker, from the fork to its end: it keeps only its channel,
the lifeline and the standard streams, hands its parent watch to the native
side, runs the jobs it is sent and answers each, however memory runs out:
the pool learns that a job succeeded, or its error, or MemoryError."""

import _signal
import errno
import os
import pickle
import sys
import traceback

from .. import _fenwix_pool

# The answers that must go out whatever happens: made before any worker
# exists (the pool imports this module), so that sending them makes nothing.
# A worker that cannot make an answer of its own for memory, or fails for
# memory before it can take a job, answers _OUT_OF_MEMORY and ends.
_SUCCEEDED = pickle.dumps((None, None), protocol=5)
_OUT_OF_MEMORY = pickle.dumps(
    (MemoryError(), "MemoryError: a worker of the job pool ran out of memory\n"), protocol=5)
_UNDESCRIBED = pickle.dumps(
    (RuntimeError("a job failed, and its error could not be described"), ""), protocol=5)

# A worker that ends because it could not get memory, a descriptor or a
# thread (the process limit: EAGAIN) says so in its exit status, 100 and the
# error's number, which the pool turns back into the error: the statuses are
# made here, so that ending needs nothing.
EXIT_BASE = 100
EXIT_NO_MEMORY = EXIT_BASE + errno.ENOMEM
_TOLD_BY_STATUS = (errno.EMFILE, errno.ENFILE, errno.EAGAIN)
EXIT_STATUSES = (EXIT_NO_MEMORY,) + tuple(EXIT_BASE + number for number in _TOLD_BY_STATUS)


def _run_job(payload):
    function, args, kwargs = pickle.loads(payload)
    function(*args, **kwargs)


def _answer(payload):
    """What the worker answers for the job `payload`: _SUCCEEDED, or the
    pickled (error, traceback text) of a job that failed."""
    try:
        _run_job(payload)
    except BaseException as exc:  # the job's error goes back to the pool
        return _failed(exc)
    return _SUCCEEDED


def _failed(exc):
    """The answer for a job that raised `exc`: the error and its traceback
    text, pickled. Memory running out while it is made gives _OUT_OF_MEMORY;
    a traceback that cannot be formatted (its source file cannot be read, say)
    leaves the text out; an error that does not pickle is sent as a
    RuntimeError naming it. Never raises: the job's failure must reach the
    pool."""
    try:
        try:
            text = "".join(traceback.format_exception(exc))
        except MemoryError:
            raise
        except Exception:
            text = ""
        try:
            return pickle.dumps((exc, text), protocol=5)
        except MemoryError:
            raise
        except Exception:  # an error that does not pickle
            return pickle.dumps(
                (RuntimeError("%s: %s" % (type(exc).__name__, exc)), text), protocol=5)
    except MemoryError:
        return _OUT_OF_MEMORY
    except BaseException:
        return _UNDESCRIBED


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
            if low < high:  # an empty range would close every descriptor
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


def _worker_main(channel, lifeline, journal, parent):
    """A worker: runs the jobs it is sent, one at a time, and answers each.
    Answers its exit status."""
    journal_file = os.path.join(journal, str(os.getpid()))
    # Makes the journal (and the pool's journal folder, unless another worker
    # has: the pool only names it, so that no process but a worker, which
    # removes it, makes it), then a thread that needs no interpreter (a job
    # inside one long native call keeps it) ends the worker once the parent
    # has gone or SIGTERM or SIGHUP has come, its noted temporary files
    # removed. All in one native call, so that the kernel, which ends the
    # worker at its parent's end until then, may end it in order meanwhile.
    _fenwix_pool.watch_parent(lifeline, parent, journal_file)
    while True:
        try:
            payload = channel.receive()
        except (EOFError, OSError):  # only the parent holds the other end
            _fenwix_pool.end_worker()
        if not payload:
            # Told to end: its journal goes now, and the folder with the last
            # worker's, so that a parent killed later leaves nothing.
            _fenwix_pool.retire()
            return 0
        answer = _answer(payload)
        try:
            channel.send(answer)
        except OSError:  # the parent has gone
            _fenwix_pool.end_worker()


def _worker_process(channel, lifeline, journal, parent, held):
    """The forked worker, from the fork to its end; never returns. `held`,
    the hold the fork was made in, gives it the caller's signal handlers
    back: inside the handling below (even its bound method is made there), so
    that memory running out there is told by the status as anywhere else."""
    status = 1
    try:
        held.in_child()
        # The pool's owner decides what an interrupt stops, and stops a worker
        # with SIGTERM whatever handler the owner had; SIGINT, blocked across
        # the fork, is ignored before it is let through. SIGTERM and SIGHUP
        # stay blocked until the worker's watcher takes them. The runtime's
        # own calls (_signal): the signal module's wrappers make enums, which
        # can fail after the change is made.
        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
        _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, (_signal.SIGINT,))
        _keep_only_descriptors({0, 1, 2, channel.fileno(), lifeline})
        status = _worker_main(channel, lifeline, journal, parent)
    except MemoryError:
        # Before its first job, or between two: the job it was sent, or will
        # be, is answered so. A send cut short shut the channel for writing,
        # so that this never follows part of another answer; a parent that
        # has gone is no error here.
        status = EXIT_NO_MEMORY
        try:
            channel.send(_OUT_OF_MEMORY)
        except BaseException:
            pass
    except OSError as exc:
        if exc.errno in _TOLD_BY_STATUS:  # told by the status: printing needs files
            status = EXIT_BASE + exc.errno
        else:
            _print_error()
    except BaseException:
        _print_error()
    finally:
        # Each step of the ending guards the next: even calling the flush may
        # fail for memory, and must not skip the journal's removal.
        try:
            _flush_standard_streams()
        finally:
            try:
                # Its journal, the files it notes and (the last) the folder go
                # now, natively, whatever the pool's stop manages later: a
                # parent that ends straight after cannot leave them.
                _fenwix_pool.end_worker(status)
            finally:  # not watched: it made no journal
                os._exit(status)


def _print_error():
    """The worker's own error, on standard error, if it can be printed."""
    try:
        traceback.print_exc()
    except BaseException:
        pass
