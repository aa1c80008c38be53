"""A pool inside a pool's job: a job that runs a pool of its own, or a whole collection,
gets what it would get outside a pool, and each level's workers end with their own
parent, leaving no process, journal or folder. A worker forked by a worker inherits its
parent worker's watch state and must not take it for its own. Each case runs in a session
of its own (the `case` fixture), which must end with nothing left."""

import pytest

from .test_pool_endings import case  # noqa: F401

NESTED_POOLS = """
    from tests.fenwix.support import children

    def leaf(folder, k):
        fenwix.save_obj([k, os.getpid(), os.getppid()], os.path.join(folder, "leaf%d" % k))

    def middle(folder):  # a job running a pool of its own, which saves in its workers
        pool = fenwix.small_job_pool(processes=2)
        for k in range(3):
            pool.submit_tryget(function=leaf, args=(folder, k), kwargs={})
        pool.finish()
        fenwix.save_obj([os.getpid(), children()], os.path.join(folder, "middle"))

    pool = fenwix.small_job_pool(processes=2)
    for m in range(2):
        folder = os.path.join(work, "m%d" % m)
        os.mkdir(folder)
        pool.submit_tryget(function=middle, args=(folder,), kwargs={})
    pool.finish()
    for m in range(2):
        folder = os.path.join(work, "m%d" % m)
        middle_pid, left = fenwix.load_obj(os.path.join(folder, "middle"))
        leaves = [fenwix.load_obj(os.path.join(folder, "leaf%d" % k)) for k in range(3)]
        # Each leaf ran in a worker of the middle's own pool, none left running.
        print([(k, pid not in (middle_pid, os.getpid()), parent == middle_pid)
               for k, pid, parent in leaves], left)
    print(children(), sorted(os.listdir(work)))
"""


def test_a_job_runs_a_pool_of_its_own(case):
    status, out, err = case(NESTED_POOLS)
    assert status == 0, err
    assert out.splitlines() == ["[(0, True, True), (1, True, True), (2, True, True)] []"] * 2 + [
        "[] ['m0', 'm1']"], err


NESTED_COLLECTION = """
    import functools, pickle
    import quorlith.sylvane as sy
    from tests.sylvane.conftest import all_records
    sy.print_debug = lambda text: None
    sy.small_job_pool = functools.partial(fenwix.small_job_pool, processes=2)
    dump = os.path.join("tests", "data", "binary_named.txt")

    def collect(folder):
        model = sy.XgbModelParser().get_xgb_model_from_file(dump, -1)
        return all_records(model.get_feature_interactions(folder, -1, -1))

    def collect_in_a_job(folder, out):
        with open(out, "wb") as f:
            pickle.dump(collect(folder), f)

    for name in ("direct", "in a job", "out"):
        os.mkdir(os.path.join(work, name))
    direct = collect(os.path.join(work, "direct"))
    out = os.path.join(work, "out", "records")
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=collect_in_a_job, args=(os.path.join(work, "in a job"), out),
                       kwargs={})
    pool.finish()
    with open(out, "rb") as f:
        in_a_job = pickle.load(f)
    print(len(direct) > 0, in_a_job == direct, os.listdir(os.path.join(work, "in a job")))
"""


def test_a_job_runs_a_collection_with_its_own_pool(case):
    """The collection inside a job gives the same interactions, names and figures, as one
    run directly, and leaves its folder as it was."""
    status, out, err = case(NESTED_COLLECTION)
    assert (status, out.strip()) == (0, "True True []"), err


LEVEL_KILLED = """
    from concurrent.futures.process import BrokenProcessPool
    from tests.fenwix.test_pool_processes import alive, wait_for
    killed = sys.argv[3]

    def inner(folder, k):
        note_pid(folder, "inner%d" % k)
        time.sleep(60)

    def middle(folder):
        note_pid(folder, "middle")
        pool = fenwix.small_job_pool(processes=2)
        for k in range(2):
            pool.submit_tryget(function=inner, args=(folder, k), kwargs={})
        pool.finish()

    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=middle, args=(work,), kwargs={})
    wait_for(lambda: len(os.listdir(work)) == 3, 30)
    pids = {}
    for name in sorted(os.listdir(work)):
        with open(os.path.join(work, name)) as f:
            pids[name] = int(f.read())
        os.unlink(os.path.join(work, name))
    if killed == "the top":
        os.kill(os.getpid(), signal.SIGKILL)
    os.kill(pids["middle"], signal.SIGKILL)
    try:
        pool.finish()
    except BrokenProcessPool:
        print("BrokenProcessPool")
    # The middle's workers end by themselves, and the last removes the middle's folder.
    inner = [pids["inner0"], pids["inner1"]]
    wait_for(lambda: not alive(inner) and not os.listdir(tmp), 10)
    print(alive(inner), os.listdir(tmp))
"""


@pytest.mark.parametrize("killed", ["the middle", "the top"])
def test_a_level_killed_ends_the_levels_under_it(case, killed):
    """SIGKILL to a job's process (the middle level) or to the top: every worker under
    it ends, and no journal or pool folder is left; the top, when alive, learns of its
    worker's end as BrokenProcessPool."""
    status, out, err = case(LEVEL_KILLED, killed)
    if killed == "the top":
        assert status == -9, err
    else:
        assert (status, out.splitlines()) == (0, ["BrokenProcessPool", "[] []"]), err


# ---------------------------------------------------------------------------
# What a fork copies of a pool's parent: the pool object and its native record

# A pool of two workers, one busy until told to go on, the other idle.
TWO_WORKERS = """
    def when_told(folder, name):
        while not os.path.exists(os.path.join(folder, "go")):
            time.sleep(0.01)
        note_pid(folder, name)

    pool = fenwix.small_job_pool(processes=2)
    pool.submit_tryget(function=when_told, args=(work, "busy"), kwargs={})
    pool.submit_tryget(function=note_pid, args=(work, "idle"), kwargs={})
    while not os.path.exists(os.path.join(work, "idle")):
        time.sleep(0.01)
"""

INHERITED_POOL = TWO_WORKERS + """
    import threading
    method = sys.argv[3]
    pid = os.fork()
    if pid == 0:  # the parent's pool, as a child process sees it
        threading.Timer(5, os._exit, (3,)).start()
        try:
            if method == "submit_tryget":
                pool.submit_tryget(function=note_pid, args=(work, "child"), kwargs={})
            else:
                getattr(pool, method)()
            print("no error", flush=True)
        except BaseException as exc:
            print(type(exc).__name__, exc, flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    open(os.path.join(work, "go"), "w").close()
    pool.finish()  # the parent's pool goes on as if no child had seen it
    print(os.waitstatus_to_exitcode(status), sorted(os.listdir(work)))
"""


@pytest.mark.parametrize("method", ["submit_tryget", "finish", "cancel"])
def test_a_pool_copied_into_a_child_is_not_the_childs(case, method):
    """A forked child that calls its parent's pool is refused: it neither stops nor
    feeds the parent's workers, which are not its children."""
    status, out, err = case(INHERITED_POOL, method)
    assert status == 0, err
    refused, ended = out.splitlines()
    assert refused.startswith("RuntimeError the job pool belongs to process"), out
    assert ended == "0 ['busy', 'go', 'idle']", out


DROPPED_IN_A_CHILD = TWO_WORKERS + """
    import gc
    pid = os.fork()
    if pid == 0:  # the child lets its copy of the parent's pool go
        del pool
        gc.collect()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    open(os.path.join(work, "go"), "w").close()
    pool.finish()  # the parent's workers were neither signalled nor reaped by the child
    print(os.waitstatus_to_exitcode(status), sorted(os.listdir(work)))
"""


def test_a_pool_let_go_in_a_child_leaves_the_parents_workers(case):
    """The pool's record is its maker's to finish: a forked child dropping its copy
    ends none of the parent's workers and removes none of its files."""
    status, out, err = case(DROPPED_IN_A_CHILD)
    assert (status, out.strip()) == (0, "0 ['busy', 'go', 'idle']"), err
