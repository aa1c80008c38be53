"""Stand-in for the platform's system utilities, as far as quorlith.sylvane
uses them: an object store in files, file removal, a debug printer and a
small pool of worker processes.

It is deliberately small. The object store writes into a file created
exclusively with mode 0600 under a temporary name and renamed into place,
and reads back only the package's own classes and plain built-in values.
A list made only of the tree-model module's own objects and plain values
(None, bool, int, float, str, list, tuple, dict) is stored in a compact
packed form; anything else is pickled (protocol 5). The pool runs each
distinct job once, however often it is submitted, in worker processes, and
`finish` returns once every job has run. A failed job, a worker that dies,
an interrupt or `cancel` drops the jobs not yet started and stops the
workers; the temporary files of stopped workers are removed.

The pool forks its workers itself (POSIX). A worker holds nothing of its
parent's but its channel, a lifeline pipe and the standard streams, and ends
within a second once its parent has gone, or at once on SIGTERM or SIGHUP,
removing its temporary files. The pool lists a worker from before the fork
until it has reaped it, so that an interrupt landing anywhere leaves every
worker to the next stop (`cancel`).

Memory running out anywhere in a save, a load or the pool (in a worker
included) ends the call in MemoryError, or in its normal result, and leaves
the process as it was: the SIGINT handler, the signal mask, descriptors,
temporary files and child processes. A clean-up never replaces the error it
follows, unless with an interrupt.

One private module per concern, none importing this package:
- _store: save_obj, load_obj, remove, the restricted unpickler and the
  tree-model module's reading step for its one-step merge (_merge_step);
- _classes: the classes the store reads back, by the module defining them;
- _packed: the adapter to the packed form (quorlith._sylvane_store);
- _log: print_debug and the package's logger;
- _pool: small_job_pool, the parent's side of the pool;
- _worker: a forked worker, from its fork to its end;
- _channel: the channel between the pool and a worker (whole messages; a
  send that never raises SIGPIPE);
- _remains: what a pool has made and not yet undone (its native record,
  which undoes what a stop's own steps could not), the workers as the pool
  knows them, and the stop; a worker's journal of its temporary files and
  its parent watch are native (quorlith._fenwix_pool);
- _interrupts: the `with` block that no Python signal handler cuts short,
  and the watch that tells a handler's exception from the store's findings.
The modules look their names up here: save_obj, load_obj, remove,
small_job_pool, print_debug, _merge_step, and _HandlersWatched and _RAISED
(a collection watches the caller's signal handlers as the pool's calls do).
"""

from ._log import print_debug
from ._pool import small_job_pool
from ._store import load_obj, remove, save_obj

# Private names that quorlith.sylvane (_merge_step, and the watch of the
# caller's signal handlers around a collection) and the tests look up here.
from ._interrupts import _RAISED, _HandlersWatched  # noqa: F401
from ._packed import _loading_classes, _rebuild, _saving_classes, _unpacking  # noqa: F401
from ._store import _admit_names, _merge_step, _merged_names  # noqa: F401

__all__ = ["save_obj", "load_obj", "remove", "print_debug", "small_job_pool"]
