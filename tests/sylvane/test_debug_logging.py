"""The package's debug lines go to the standard logging module: a library is
silent until the application configures logging."""

import logging
import os
import subprocess
import sys

import pytest

import quorlith.fenwix as fenwix

DUMP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data",
                    "binary_named.txt")


@pytest.mark.parametrize("text, message", [("time to merge: 0.5", "time to merge: 0.5"),
                                           ("100% done", "100% done"), (42, "42")])
def test_print_debug_logs_one_debug_record(caplog, capsys, text, message):
    with caplog.at_level(logging.DEBUG, logger="quorlith"):
        fenwix.print_debug(text)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("quorlith", logging.DEBUG, message)]
    assert capsys.readouterr() == ("", "")


# A collection in a fresh interpreter, after `setup`; its standard streams are
# what a user of the library would see.
COLLECTION = """
import logging, sys, tempfile
{setup}
from quorlith.sylvane import XgbModelParser
model = XgbModelParser({verbosity}).get_xgb_model_from_file(sys.argv[1], -1)
with tempfile.TemporaryDirectory() as tmp:
    model.get_feature_interactions(tmp, -1, 0)
"""
DEBUG_FORMAT = 'logging.basicConfig(level=logging.{}, format="%(name)s %(levelname)s %(message)s")'


@pytest.mark.parametrize("setup", ["", DEBUG_FORMAT.format("WARNING"), DEBUG_FORMAT.format("INFO")],
                         ids=["logging not configured", "WARNING", "INFO"])
def test_silent_unless_debug_is_on(tmp_path, setup):
    code = COLLECTION.format(setup=setup, verbosity=0)
    done = subprocess.run([sys.executable, "-c", code, DUMP], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@pytest.mark.parametrize("verbosity, first", [(0, []), (1, ["Collecting feature interactions"])])
def test_debug_lines_when_debug_is_on(tmp_path, verbosity, first):
    code = COLLECTION.format(setup=DEBUG_FORMAT.format("DEBUG"), verbosity=verbosity)
    done = subprocess.run([sys.executable, "-c", code, DUMP], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert [line.rpartition(":")[0] if "time to" in line else line for line in lines] == [
        "quorlith DEBUG " + text for text in first + ["time to collect", "time to merge"]]
    for line in lines[len(first):]:
        float(line.rpartition(": ")[2])
