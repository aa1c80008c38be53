"""A daemon thread still inside a native call when the interpreter exits.

The runtime ends such a thread when it next tries to take the GIL back, by
unwinding its native frames; the process must then end as it does when the
thread runs plain Python: exit status 0, the thread silently gone. Where the
thread stands at that moment depends on timing, so every case runs a few
times with random delays, each in an interpreter of its own. The thread may
be ended inside a caller's finaliser that a native frame's release runs, and
while it is ended it changes no reference count.
"""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from bench.sylvane_bench import generate_dump

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

RUNS_PER_CASE = 4

# Each case: what runs before the thread starts, and the work the thread
# repeats; `path` is a generated dump, `folder` a folder for batch files.
CASES = {
    "collection": (
        "import quorlith.sylvane as sy\n"
        "sy.print_debug = lambda text: None\n"
        "model = sy.XgbModelParser().get_xgb_model_from_file(path, -1)",
        "model.get_feature_interactions(folder, -1, -1)",
    ),
    "parse": (
        "import quorlith.sylvane as sy",
        "sy.XgbModelParser().get_xgb_model_from_file(path, -1)",
    ),
    # The rule reads and stores every score through caller code.
    "date rule": (
        "import quorlith.chronex_rule as rules\n"
        "from tests.chronex_rule.support import RecordingToken, options\n"
        "opts = options(['%H=1 %M=2 %I=3'] * 3000, cls=RecordingToken)\n"
        "rule = rules.CXMutExclusionRule(('%H', '%I', '%M'), 1, -1)",
        "rule.apply(opts)",
    ),
}

# A caller's finaliser run by a release in a native frame, which lets the GIL
# go (the runtime takes it back, and may end the thread, from in there).
SLEEPING_FINALISER = "def __del__(self):\n        time.sleep(0.0002)"
SPINNING_FINALISER = "def __del__(self):\n        for _ in range(200): pass"

# Every read of a possibility's score makes a value that dies in the rule.
DYING_SCORES = """\
import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken
from tests.chronex_rule.support import options

class Dying(int):
    {finaliser}

class Token(CXtoken):
    @property
    def score(self):
        return Dying(self._score)

    @score.setter
    def score(self, value):
        self._score = int(value)

opts = options(['%H=1 %M=2 %I=3'] * 300, cls=Token)
rule = rules.CXMutExclusionRule(('%H', '%I', '%M'), 1, -1)"""

# The pool a collection holds is let go when the collection ends. This one
# runs each batch job at once, and the store keeps files in memory.
DYING_POOL = """\
import quorlith.sylvane as sy
sy.print_debug = lambda text: None
with open(path) as f:
    texts = [tree.split("\\n", 1)[1] for tree in f.read().split("booster[")[1:6]]
files = {{}}
sy.save_obj = lambda obj, name: files.__setitem__(name, obj)
sy.load_obj = files.__getitem__
sy.remove = files.pop

class Pool:
    def __init__(self, **options):
        pass

    def submit_tryget(self, logger, function, out, justcount, args, kwargs):
        if justcount:
            function(*args, **kwargs)

    def finish(self):
        pass

    {finaliser}

sy.small_job_pool = Pool
parser = sy.XgbModelParser()"""

FINALISER_CASES = {
    "date rule, score finaliser sleeps": (
        DYING_SCORES.format(finaliser=SLEEPING_FINALISER), "rule.apply(opts)"),
    "date rule, score finaliser spins": (
        DYING_SCORES.format(finaliser=SPINNING_FINALISER), "rule.apply(opts)"),
    "collection, pool finaliser sleeps": (
        DYING_POOL.format(finaliser=SLEEPING_FINALISER),
        "parser.get_xgb_model_from_memory(texts, -1).get_feature_interactions(folder, 1, 0)"),
}

SCRIPT = """\
import sys, threading, time
path, folder, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
{setup}
started = threading.Event()

def work():
    started.set()
    while True:
        {work}

threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(delay)
"""


@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    path = tmp_path_factory.mktemp("dump") / "trees.txt"
    generate_dump(str(path), trees=200)
    return str(path)


def run_children(script, args, delays):
    """Runs `script` once for each delay, each in an interpreter of its own,
    and checks that each ends as a plain Python program would."""
    # glibc reports an aborted unwind on the terminal unless told otherwise.
    env = {**os.environ, "LIBC_FATAL_STDERR_": "1"}
    children = [
        subprocess.Popen([sys.executable, "-X", "dev", "-c", script, *args, str(delay)],
                         cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for delay in delays
    ]
    for child in children:
        _, err = child.communicate(timeout=60)
        marks = ("Fatal", "FATAL", "Segmentation", "terminate", "Traceback")
        crashed = [mark for mark in marks if mark in err]
        assert (child.returncode, crashed) == (0, []), textwrap.shorten(err, 2000)


@pytest.mark.parametrize("case", sorted(CASES))
def test_daemon_thread_in_native_call_at_exit(case, dump, tmp_path):
    setup, work = CASES[case]
    run_children(SCRIPT.format(setup=setup, work=work), [dump, str(tmp_path)],
                 [random.uniform(0.0, 0.25) for _ in range(RUNS_PER_CASE)])


@pytest.mark.parametrize("case", sorted(FINALISER_CASES))
def test_daemon_thread_ended_inside_a_callers_finaliser(case, dump, tmp_path):
    # The thread spends most of its time in those finalisers, and gives the
    # GIL up in there: the main thread takes it then, and exits.
    setup, work = FINALISER_CASES[case]
    run_children(SCRIPT.format(setup=setup, work=work), [dump, str(tmp_path)],
                 [random.uniform(0.0, 0.05) for _ in range(RUNS_PER_CASE)])


# Each case: what runs before the thread starts, binding `target` (an object
# the native call holds while it waits for a callback) and a callback that
# sets `in_callback` and sleeps; and the native call itself.
COUNT_CASES = {
    "date rule": (
        "import quorlith.chronex_rule as rules\n"
        "from quorlith.chronex_token import CXtoken\n"
        "from tests.chronex_rule.support import options\n"
        "class Token(CXtoken):\n"
        "    @property\n"
        "    def score(self):\n"
        "        if self is target and not in_callback.is_set():\n"
        "            in_callback.set()\n"
        "            time.sleep(0.2)\n"
        "        return self._score\n"
        "    @score.setter\n"
        "    def score(self, value):\n"
        "        self._score = value\n"
        "opts = options(['%H=1 %M=2'] * 3, cls=Token)\n"
        "target = opts.allowed[1][0]\n"
        "rule = rules.CXMutExclusionRule(('%H', '%M'), 1, -1)",
        "rule.apply(opts)",
    ),
    "record load": (
        "import quorlith.messages as messages\n"
        "class SlowMatrix:\n"
        "    @staticmethod\n"
        "    def load(d):\n"
        "        in_callback.set()\n"
        "        time.sleep(0.2)\n"
        "messages.ConfusionMatrix = SlowMatrix\n"
        "target = {'labels': []}\n"
        "mapping = {'auc': 1.0, 'aucpr': 1.0, 'thresholds': [], 'threshold_cms': [],\n"
        "           'argmax_cm': target}",
        "messages.ROC.load(mapping)",
    ),
}

COUNT_SCRIPT = """\
import os, sys, threading, time, types
in_callback = threading.Event()
{setup}

returned = []

class Witness:
    # Finalised with a module of its own, once finalisation has begun:
    # reads the count of `target`, lets the other thread wake (it is ended,
    # its native frames unwound), reads the count again.
    def __del__(self, target=target, returned=returned, count=sys.getrefcount, size=len,
                sleep=time.sleep, write=os.write):
        before = count(target)
        sleep(0.5)
        write(1, b"%d %d %d" % (size(returned), before, count(target)))

sys.modules["witness"] = types.ModuleType("witness")
sys.modules["witness"].witness = Witness()
threading.Thread(target=lambda: ({work}, returned.append(1)), daemon=True).start()
in_callback.wait()
"""


@pytest.mark.parametrize("case", sorted(COUNT_CASES))
def test_thread_being_ended_writes_no_reference_count(case):
    setup, work = COUNT_CASES[case]
    done = subprocess.run([sys.executable, "-X", "dev", "-c",
                           COUNT_SCRIPT.format(setup=setup, work=work)],
                          cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, textwrap.shorten(done.stderr, 2000)
    # The thread was still inside the call when it was ended.
    returned, before, after = map(int, done.stdout.split())
    assert (returned, after) == (0, before)
