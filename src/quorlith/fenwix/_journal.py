"""A pool worker's journal of the temporary files it creates, so that
whoever ends the worker (its watcher, or the pool after it) removes them.
The journal's format is read and written only by the native side,
quorlith._fenwix_pool; here the worker makes its journal and the pool
removes what its workers left."""

import errno
import os
import stat

from .. import _fenwix_pool


def _make_journal(journal, journal_file):
    """Makes the worker's journal file, and the pool's journal folder unless
    another of its workers has: the pool only names the folder (an
    unguessable name), so that no process but a worker, which removes it,
    makes it. One found there must be this user's own folder, closed to
    others."""
    while True:
        try:
            os.mkdir(journal, 0o700)
        except FileExistsError:
            try:
                found = os.lstat(journal)
            except FileNotFoundError:  # removed meanwhile by a worker told to end
                continue
            if (not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid()
                    or found.st_mode & 0o077):
                raise PermissionError(errno.EACCES, "not the job pool's own folder",
                                      journal) from None
        try:
            os.close(os.open(journal_file, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
                             | os.O_NOFOLLOW, 0o600))
            return  # the folder stays while the file is in it
        except FileNotFoundError:  # removed meanwhile by a worker told to end
            continue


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
