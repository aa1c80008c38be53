"""A `with` block that Ctrl-C does not cut short, for the steps of the store
and the pool that make a resource together with the record of it."""

import _signal
import sys
import threading

_SIGINT = _signal.SIGINT


class _InterruptsHeld:
    """A `with` block that Ctrl-C does not cut short: on the main thread (the
    only one that SIGINT interrupts) its Python handler merely notes the
    signal for the duration, and the handler the caller had runs as the block
    ends. It holds a step that makes a resource together with the record of
    it (a process and its place in the pool's list, a descriptor and the
    name that removes its file), so that an interrupt lands before or after
    the pair, never between.

    The handlers are set through the runtime's own calls (_signal), which
    make nothing: the signal module's wrappers convert to enums, and that can
    fail for memory after the handler is set, or before it is put back. The
    caller's handler goes back whatever happens as the block ends; an error
    raised then (by a pending handler the call runs first) never replaces the
    block's own."""

    __slots__ = ("_previous", "_noted")

    def __enter__(self):
        self._previous, self._noted = None, False
        if threading.current_thread() is threading.main_thread():
            previous = _signal.getsignal(_SIGINT)
            if callable(previous):  # neither ignored nor ending the process
                note = self._note
                self._previous = previous
                # Fails, if at all, before the handler changes: the block
                # is then never entered.
                _signal.signal(_SIGINT, note)
        return self

    def _note(self, signum, frame):
        self._noted = True

    def __exit__(self, kind, error, traceback):
        previous = self._previous
        if previous is None:
            return False
        self._previous = None
        raised = None
        while True:
            try:
                # Runs the handlers of signals pending by now first: their
                # error comes before the handler is put back, so it is tried
                # again.
                _signal.signal(_SIGINT, previous)
                break
            except BaseException as exc:
                if raised is None:
                    raised = exc
        if self._noted:
            previous(_SIGINT, sys._getframe(0))
        if raised is not None and kind is None:
            raise raised
        return False
