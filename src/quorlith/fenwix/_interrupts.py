"""The exceptions that the caller's signal handlers raise in the middle of a
store or pool call, treated alike whatever the signal: _InterruptsHeld holds
every signal whose handler is a Python callable (Ctrl-C's among them) across
a step that makes a resource together with the record of it, and
_HandlersWatched tells an exception such a handler raised from the store's
own findings, so that it goes on unchanged."""

import _signal
import functools
import threading

from .. import _fenwix_pool

_NSIG = _signal.NSIG
# The exception that a handler watched by _HandlersWatched raised last
# (asynchronous()); dropped as the watching ends.
_RAISED = [None]


def _on_main_thread():
    """Whether this is the main thread, the only one on which the runtime
    runs Python signal handlers (and on which they may be set)."""
    return threading.current_thread() is threading.main_thread()


class _Swapped:
    """A handler of its own (`_handler`, a method) for every signal whose
    handler is a Python callable, from hold() on the main thread until
    put_back(): each in one native call, through the runtime's own calls
    (_signal), which make nothing once a handler changes; what they fill is
    made first, so that memory running out leaves the handlers as they were.
    The put-back leaves alone a signal whose handler the caller has set anew
    meanwhile. An exception that a pending handler raises during either goes
    on once every handler is back (with the error on its way, if any, as its
    context)."""

    __slots__ = ("put_back", "_own", "_numbers", "_handlers", "_noted")

    _noting = False

    def __init__(self):
        self._own = self._handler  # one bound method: the put-back knows it by identity
        self._numbers, self._handlers = [None] * _NSIG, [None] * _NSIG
        self._noted = bytearray(_NSIG) if self._noting else None
        # A native call with no Python frame: no handler runs on the way in.
        self.put_back = functools.partial(
            _fenwix_pool.put_back_handlers, _signal.signal, _signal.getsignal, self._own,
            self._numbers, self._handlers, self._noted)

    def hold(self):
        if _on_main_thread():
            _fenwix_pool.hold_handlers(_signal.signal, _signal.getsignal, self._own,
                                       self._numbers, self._handlers, self._noted)


class _InterruptsHeld(_Swapped):
    """A `with` block that no Python signal handler cuts short: while it
    runs, every signal whose handler is a Python callable is merely noted, and
    as it ends the caller's handlers go back and the signals noted are raised
    again, so that their handlers run at once, as on their arrival. It holds a
    step that makes a resource together with the record of it (a process and
    its place in the pool's list, a descriptor and the name that removes its
    file), so that an exception such a handler raises (KeyboardInterrupt, a
    caller's Timeout, SystemExit) lands before or after the pair, never
    between."""

    __slots__ = ()

    _noting = True

    def __enter__(self):
        try:
            self.hold()
        except BaseException:
            self.put_back()
            raise
        return self

    def _handler(self, signum, frame):
        self._noted[signum] = 1

    def __exit__(self, kind, error, traceback):
        self.put_back()
        return False

    def in_child(self):
        """In a child forked inside the block: the caller's handlers back,
        the signals noted (the parent's) dropped; so too where a watching()
        call around the block had set its own, since the child never ends
        that call."""
        self._noted[:] = bytes(_NSIG)
        self.put_back()
        for signum in range(1, _NSIG):
            handler = _signal.getsignal(signum)
            if getattr(handler, "__func__", None) is _HandlersWatched._handler:
                _signal.signal(signum, handler.__self__._handlers[signum])


class _HandlersWatched(_Swapped):
    """Marks the exception that a caller's signal handler raises from hold()
    until put_back(), by running that handler through one of its own, so that
    asynchronous() tells it from the store's own findings: it goes on
    unchanged, whatever its class. The handlers run when the runtime runs
    them, as ever. Used by watching(): hold() inside a `try` whose `finally`
    calls put_back(), which has no Python frame (a `with` block's exit would
    let a handler raise at its start, before the put-back)."""

    __slots__ = ()

    def _handler(self, signum, frame):
        try:
            self._handlers[signum](signum, frame)
        except BaseException as exc:
            _RAISED[0] = exc
            raise


def asynchronous(exc):
    """Whether `exc` is what a caller's signal handler raised during the
    current watching() call: an `except` clause of the store or the pool lets
    it go on unchanged, as it does KeyboardInterrupt."""
    return exc is _RAISED[0]


def watching(function):
    """`function`, the caller's signal handlers watched (_HandlersWatched)
    while it runs. Only the outermost such call forgets what one raised, once
    the handlers are back (no traceback kept alive)."""

    @functools.wraps(function)
    def watched(*args, **kwargs):
        watch = _HandlersWatched()
        try:
            watch.hold()
            return function(*args, **kwargs)
        finally:
            watch.put_back()  # first, and with no Python frame of its own
            if watch._numbers[0] is not None:  # no call: no handler runs before
                _RAISED[0] = None

    return watched
