"""The benchmark scripts as a user runs them: a verdict beside every target,
and one line for a dump they cannot use."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")


def bench(name, *args):
    return subprocess.run([sys.executable, os.path.join("bench", name), *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name, args", [
    ("messages_bench.py", ["--quick"]),
    ("sylvane_bench.py", ["--dump", os.path.join(DATA, "binary_named.txt"), "--repeat", "1"]),
    ("store_bench.py", ["--quick"]),
    ("store_work_bench.py", ["--quick"]),
    ("journal_bench.py", ["--quick"]),
])
def test_every_target_has_a_verdict(name, args):
    done = bench(name, *args)
    assert done.returncode == 0, done.stderr
    targets = [line for line in done.stdout.splitlines() if "target" in line]
    assert targets, done.stdout
    for line in targets:
        assert re.search(r"\(target [<>=]*\s?[0-9.]+x: (meets|below)\)", line), line


@pytest.mark.parametrize("dump, reason", [
    ("/nonexistent", "No such file or directory"),
    (DATA, "Is a directory"),
    ("empty", "the dump holds no trees"),
    ("no statistics", "not a text dump with statistics"),
])
def test_sylvane_bench_refuses_an_unusable_dump_in_one_line(tmp_path, dump, reason):
    if dump == "empty":
        dump = tmp_path / "empty.txt"
        dump.write_text("booster[0]:\n")
    elif dump == "no statistics":
        dump = tmp_path / "plain.txt"
        dump.write_text("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n1:leaf=1\n2:leaf=2\n")
    done = bench("sylvane_bench.py", "--dump", str(dump))
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "{}: {}\n".format(dump, reason))
