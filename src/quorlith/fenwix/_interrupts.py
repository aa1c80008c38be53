"""A `with` block that Ctrl-C does not cut short, for the steps of the store
and the pool that make a resource together with the record of it."""

import signal
import sys
import threading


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
