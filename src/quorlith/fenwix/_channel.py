"""The channel between the pool and one of its workers: an end of a Unix
socket pair, carrying whole messages (bytes), each after its length. A send
is one native call that writes the message whole, or shuts the channel for
writing should it fail partway, and never raises SIGPIPE; a receive gives one
whole message or raises EOFError."""

import multiprocessing.connection
import os
import sys

from .. import _fenwix_pool

_LENGTH = 8  # bytes of the length before each message, this machine's order
_PIECE = 1 << 20  # read at most this much at once: a length is not trusted


class _Channel:
    """One end of a channel. Its descriptor is set as the native call that
    made the pair returns, and that call notes it in `record` (the pool's),
    which closes it at close(), or at the pool's end should the channel be
    dropped unclosed: no finaliser runs Python code for it. It is made without
    one, so that making the object may fail before any descriptor exists."""

    __slots__ = ("_fd", "_record")

    def __init__(self, record=None):
        self._fd = -1
        self._record = record

    def fileno(self):
        return self._fd

    def send(self, data):
        _fenwix_pool.send_message(self._fd, data)

    def receive(self):
        """The next whole message; EOFError once the other end has closed,
        or has cut a message short."""
        length = int.from_bytes(self._read(_LENGTH), sys.byteorder)
        return self._read(length)

    def poll(self):
        """Whether a receive would not wait."""
        return bool(multiprocessing.connection.wait([self], 0))

    def close(self):
        fd, self._fd = self._fd, -1  # never closed twice: the number may be taken again
        if fd < 0:
            return
        if self._record is None:
            os.close(fd)
        else:  # only while the record holds it: the record may have closed it already
            _fenwix_pool.close(self._record, fd)

    def _read(self, size):
        parts = []
        while size > 0:
            part = os.read(self._fd, min(size, _PIECE))
            if not part:
                raise EOFError
            parts.append(part)
            size -= len(part)
        return b"".join(parts)
