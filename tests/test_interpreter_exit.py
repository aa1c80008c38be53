"""A daemon thread still inside a native call when the interpreter exits.

The runtime ends such a thread when it next tries to take the GIL back, by
unwinding its native frames; the process must then end as it does when the
thread runs plain Python: exit status 0, the thread silently gone. Where the
thread stands at that moment depends on timing, so every case runs a few
times with random delays, each in an interpreter of its own.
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


@pytest.mark.parametrize("case", sorted(CASES))
def test_daemon_thread_in_native_call_at_exit(case, dump, tmp_path):
    setup, work = CASES[case]
    script = SCRIPT.format(setup=setup, work=work)
    # glibc reports an aborted unwind on the terminal unless told otherwise.
    env = {**os.environ, "LIBC_FATAL_STDERR_": "1"}
    children = [
        subprocess.Popen(
            [sys.executable, "-X", "dev", "-c", script, dump, str(tmp_path),
             str(random.uniform(0.0, 0.25))],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(RUNS_PER_CASE)
    ]
    for child in children:
        _, err = child.communicate(timeout=60)
        crashed = [mark for mark in ("Fatal", "FATAL", "Segmentation") if mark in err]
        assert (child.returncode, crashed) == (0, []), textwrap.shorten(err, 2000)
