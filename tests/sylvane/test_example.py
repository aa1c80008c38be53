"""The example script, run as a user would run it."""

import os
import subprocess
import sys

EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "examples", "feature_interactions.py",
)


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


def test_unreadable_dump(tmp_path):
    path = tmp_path / "plain.txt"
    path.write_text("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n1:leaf=1\n2:leaf=2\n")
    done = run(str(path), cwd=tmp_path)
    assert done.returncode == 1 and "not a text dump with statistics" in done.stderr
