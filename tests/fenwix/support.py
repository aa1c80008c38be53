"""What the store and pool tests share: a small tree dump, the tree-model
helpers of tests/sylvane, and the one-step merge of a stored result as the
tree-model module's driver makes it."""

import os

import quorlith.fenwix as fenwix
from tests.sylvane.conftest import leaf, split, tree_text

TREE = tree_text(
    split(0, "a", 1, 2, 2.5, 10.0),
    split(1, "b", 3, 4, 1.25, 4.0),
    leaf(2, -0.5, 6.0),
    leaf(3, 0.25, 1.5),
    leaf(4, 0.75, 2.5),
)


def load_merged(path, into):
    """`for part in load_obj(path): into.merge(part)` in one step when the
    file holds a packed result, through the store's reading step as the
    driver takes it: (True, None) when merged, else (False, the loaded
    object) for the caller to merge."""
    store, arguments = fenwix._merge_step(path)
    if store is None:
        return False, arguments
    if store.merge_into(*arguments, into):
        return True, None
    return False, store.unpack(*arguments)


def limited_environment():
    """The environment for a child process that reads hostile files under an
    address-space limit. The sanitizer build can set none (its shadow memory
    takes more address space than any such limit allows): there a single
    request beyond the limit fails instead, as it would under the limit."""
    env = dict(os.environ)
    # One malloc arena: a thread's first allocation (the watchdog's, which
    # under load may come only after the limit is set) would otherwise
    # reserve an arena of 64 MiB out of the room the limit leaves.
    env["MALLOC_ARENA_MAX"] = "1"
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (
            ":allocator_may_return_null=1:max_allocation_size_mb=1536")
    return env


def in_session(session):
    """The live processes (not zombies) of the session `session`."""
    import psutil
    found = []
    for process in psutil.process_iter():
        try:
            if os.getsid(process.pid) == session and process.status() != psutil.STATUS_ZOMBIE:
                found.append(process.pid)
        except (OSError, psutil.Error):
            pass
    return found


def children():
    """This process's children, zombies included, as /proc lists them."""
    found = []
    for thread in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % thread) as f:
            found += f.read().split()
    return found
