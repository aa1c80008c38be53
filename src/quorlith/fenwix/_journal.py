"""A pool worker's journal of the temporary files it creates, so that
whoever ends the worker (its watcher, or the pool after it) removes them.
The journal is made, read and written only by the native side,
quorlith._fenwix_pool; here the pool removes what its workers left."""

import os

from .. import _fenwix_pool
from ._interrupts import asynchronous


def _remove_left_files(journal):
    """Removes every temporary file that the pool's workers noted in the
    journal and that is still there (one a worker died holding), then the
    journals and the folder. A failure is the pool's own, not one of a name
    the caller gave; memory running out is raised as it is, and the journal
    is then still there for the next try. Only a file or folder that is gone
    already is no error."""
    try:
        names = os.listdir(journal)
    except FileNotFoundError:  # never made, or removed by its last worker
        return
    except OSError as exc:
        if asynchronous(exc):
            raise
        raise type(exc)(exc.errno, "the job pool cannot list its workers' temporary files: "
                        + exc.strerror) from None
    for name in names:
        path = os.path.join(journal, name)
        _fenwix_pool.remove_noted(path)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    try:
        os.rmdir(journal)
    except FileNotFoundError:
        pass
