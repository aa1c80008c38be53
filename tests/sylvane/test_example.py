"""The example script, run as a user would run it."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from tests.interruptible import interruptible

EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "examples", "feature_interactions.py",
)
DATA_DIR = os.path.join(os.path.dirname(os.path.dirname(EXAMPLE)), "tests", "data")


def run(*args, cwd):
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def test_default_dump(tmp_path):
    from quorlith.sylvane import XgbModelParser

    done = run("--top", "5", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    model = XgbModelParser().get_xgb_model_from_file(
        os.path.join(os.path.dirname(os.path.dirname(EXAMPLE)), "tests", "data",
                     "binary_named.txt"), -1)
    result = model.get_feature_interactions(str(tmp_path), -1, 0)
    strongest = sorted(result.interactions.values(), key=lambda fi: fi.Gain, reverse=True)
    lines = done.stdout.splitlines()
    assert lines[0].endswith("binary_named.txt: 12 trees, {} interactions".format(
        len(strongest)))
    assert len(lines) == 2 + 5
    for line, fi in zip(lines[2:], strongest):
        assert " | ".join(fi.Name) in line
        assert "{:.4f}".format(fi.Gain) in line and "{:.2f}".format(fi.Cover) in line
        assert ("{:.5f}".format(fi.SumLeafValuesLeft) in line) == fi.HasLeafStatistics
    assert os.listdir(tmp_path) == []


BAD_DUMPS = {
    # name: (what the file is, a piece of the reason printed)
    "missing": (None, "No such file or directory"),
    "directory": ("directory", "Is a directory"),
    "no statistics": ("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n1:leaf=1\n2:leaf=2\n",
                      "not a text dump with statistics"),
    "binary": (b"\x00\xff\xfe\x80 not text\n", "not UTF-8 text"),
    "damaged number": ("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1,gain=1x,cover=2\n"
                       "1:leaf=1,cover=1\n2:leaf=2,cover=1\n", "could not convert string to float"),
    "missing node": ("booster[0]:\n0:[f0<1] yes=1,no=5,missing=1,gain=1,cover=2\n"
                     "1:leaf=1,cover=1\n", "refers to node 5"),
    "too deep": ("booster[0]:\n" + "".join(
        "{}:[f0<1] yes={},no={},missing={},gain=1,cover=2\n{}:leaf=1,cover=1\n".format(
            2 * i, 2 * i + 2, 2 * i + 1, 2 * i + 1, 2 * i + 1) for i in range(5000))
        + "10000:leaf=1,cover=1\n", "nested too deeply"),
}


def write_bad_dump(tmp_path, kind):
    content, _ = BAD_DUMPS[kind]
    path = tmp_path / "model.txt"
    if content == "directory":
        path.mkdir()
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    return path


@pytest.mark.parametrize("memory", [False, True], ids=["file reader", "memory reader"])
@pytest.mark.parametrize("kind", sorted(BAD_DUMPS))
def test_bad_dump_ends_in_one_line(tmp_path, kind, memory):
    path = write_bad_dump(tmp_path, kind)
    done = run(str(path), *(["--memory"] if memory else []), cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and done.stderr.endswith("\n"), done.stderr
    assert done.stderr.startswith(str(path) + ": ")
    assert BAD_DUMPS[kind][1] in done.stderr


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not stop the superuser")
def test_unreadable_dump(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text("booster[0]:\n")
    path.chmod(0)
    done = run(str(path), cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "{}: Permission denied\n".format(path)


def lengthened(name):
    return name + "_measured_over_the_whole_growing_season"


@pytest.mark.parametrize("long_names", [False, True], ids=["fixture names", "long names"])
def test_columns_line_up(tmp_path, long_names):
    from quorlith.sylvane import XgbModelParser

    path = os.path.join(DATA_DIR, "binary_named.txt")
    if long_names:
        with open(path) as f:
            text = re.sub(r"\[([^<\]]+)<", lambda m: "[" + lengthened(m.group(1)) + "<", f.read())
        path = str(tmp_path / "long.txt")
        with open(path, "w") as f:
            f.write(text)
    done = run(path, "--top", "12", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    model = XgbModelParser().get_xgb_model_from_file(path, -1)
    strongest = sorted(model.get_feature_interactions(str(tmp_path), -1, 0).interactions.values(),
                       key=lambda fi: fi.Gain, reverse=True)[:12]
    assert max(len(" | ".join(fi.Name)) for fi in strongest) > (150 if long_names else 44)

    def edges(line, cells):
        # The left edge of the name column, the right edge of every other one.
        found, start = [], 0
        for index, cell in enumerate(cells):
            start = line.index(cell, start)
            found.append(start if index == 1 else start + len(cell))
            start += len(cell)
        return found

    header = done.stdout.splitlines()[1]
    header_edges = edges(header, ["rank", "interaction", "gain", "cover", "leaf val L",
                                  "cover L", "leaf val R", "cover R"])
    for rank, (line, fi) in enumerate(zip(done.stdout.splitlines()[2:], strongest), 1):
        cells = [str(rank), " | ".join(fi.Name), "{:.4f}".format(fi.Gain),
                 "{:.2f}".format(fi.Cover)]
        if fi.HasLeafStatistics:
            cells += ["{:.5f}".format(fi.SumLeafValuesLeft), "{:.2f}".format(fi.SumLeafCoversLeft),
                      "{:.5f}".format(fi.SumLeafValuesRight), "{:.2f}".format(fi.SumLeafCoversRight)]
        assert edges(line, cells) == header_edges[:len(cells)], line


@pytest.mark.parametrize("memory", [False, True], ids=["file reader", "memory reader"])
@pytest.mark.parametrize("content", ["", "booster[0]:\n", "\n\n", "booster[0]:\n\nbooster[1]:\n"],
                         ids=["empty", "header only", "blank lines", "headers and blanks"])
def test_dump_without_trees_ends_in_one_line(tmp_path, content, memory):
    path = tmp_path / "model.txt"
    path.write_text(content)
    done = run(str(path), *(["--memory"] if memory else []), cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "{}: the dump holds no trees\n".format(path)


def test_one_tree_one_interaction_in_the_singular(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1,gain=3,cover=4\n"
                    "\t1:leaf=0.5,cover=1\n\t2:leaf=-0.5,cover=3\n")
    done = run(str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "{}: 1 tree, 1 interaction".format(path)


@pytest.mark.parametrize("top, reason", [("0", "must be 1 or more, not 0"),
                                         ("-1", "must be 1 or more, not -1"),
                                         ("many", "not a whole number: 'many'")])
def test_top_below_one_is_refused(tmp_path, top, reason):
    done = run("--top", top, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].endswith("error: argument --top: " + reason)


DEBUG_LINES = [r"quorlith: time to collect: [0-9.e+-]+", r"quorlith: time to merge: [0-9.e+-]+"]


@pytest.mark.parametrize("verbose", [[], ["-v"], ["--verbose"]], ids=["quiet", "-v", "--verbose"])
def test_debug_lines_only_when_verbose(tmp_path, verbose):
    done = run("--top", "3", *verbose, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 2 + 3
    if verbose:
        lines = done.stderr.splitlines()
        assert len(lines) == 2 and all(map(re.fullmatch, DEBUG_LINES, lines)), done.stderr
    else:
        assert done.stderr == ""


def chain_tree(depth):
    """A tree whose splits follow one another down the left branch."""
    lines = []
    for i in range(depth):
        lines.append("{}:[f{}<1] yes={},no={},missing={},gain=1,cover=2".format(
            2 * i, i % 10, 2 * i + 2, 2 * i + 1, 2 * i + 1))
        lines.append("{}:leaf=1,cover=1".format(2 * i + 1))
    lines.append("{}:leaf=1,cover=1".format(2 * depth))
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def slow_dump(tmp_path_factory):
    """A dump whose collection, with chains starting at every split, takes
    seconds: long enough to be interrupted while the workers run."""
    path = tmp_path_factory.mktemp("slow") / "chains.txt"
    tree = chain_tree(600)
    path.write_text("".join("booster[{}]:\n{}".format(k, tree) for k in range(64)))
    return str(path)


def ignores_interrupts(process):
    """Whether the process ignores SIGINT (a pool worker, once started)."""
    try:
        with open("/proc/{}/status".format(process.pid)) as f:
            mask = next(line for line in f if line.startswith("SigIgn:")).split()[1]
    except (OSError, StopIteration):
        return False
    return bool(int(mask, 16) & (1 << (signal.SIGINT - 1)))


@contextlib.contextmanager
def slow_example(tmp_path, slow_dump):
    """The example on the slow dump, in a session of its own, its temporary files in a
    folder of the test's: (child, that folder); killed should the test end first."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    child = interruptible(
        [sys.executable, EXAMPLE, slow_dump, "--max-deepening", "-1"], cwd=tmp_path,
        env={**os.environ, "TMPDIR": str(tmp)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True)
    try:
        yield child, tmp
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("presses", [1, 2], ids=["Ctrl-C", "Ctrl-C twice"])
def test_interrupt_ends_with_130_and_leaves_nothing(tmp_path, slow_dump, presses):
    psutil = pytest.importorskip("psutil")
    with slow_example(tmp_path, slow_dump) as (child, tmp):
        # Wait until the batch files are written and every worker has started
        # (a started worker ignores SIGINT) and no new one comes, as a user
        # waits for a run to get going.
        deadline = time.monotonic() + 60
        workers, steady = [], 0
        while time.monotonic() < deadline and child.poll() is None and steady < 20:
            batches = [name for folder in tmp.glob("feature-interactions-*")
                       for name in os.listdir(folder)]
            seen = psutil.Process(child.pid).children(recursive=True)
            ready = batches and seen and all(map(ignores_interrupts, seen))
            steady = steady + 1 if ready and seen == workers else 0
            workers = seen
            time.sleep(0.01)
        assert workers and child.poll() is None, "the collection did not start"
        for press in range(presses):
            # Ctrl-C in a terminal signals the whole foreground process group.
            os.killpg(child.pid, signal.SIGINT)
            time.sleep(0.05)
        out, err = child.communicate(timeout=60)
    assert (child.returncode, out, err) == (130, "", "")
    _, alive = psutil.wait_procs(workers, timeout=10)
    assert alive == []
    assert os.listdir(tmp) == []


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("after", [0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7])
def test_interrupt_at_any_moment_ends_with_130(tmp_path, slow_dump, after):
    """Ctrl-C whenever it comes (importing, reading, saving batches, collecting, while
    the runtime's collector runs): 130, never an interrupt that the runtime reported as
    "Exception ignored" and dropped, and nothing left."""
    with slow_example(tmp_path, slow_dump) as (child, tmp):
        time.sleep(after)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)
    assert (child.returncode, out, err) == (130, "", "")
    assert os.listdir(tmp) == []
