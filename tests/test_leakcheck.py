"""The leak check (tests/leakcheck.py): every public operation of every module,
repeated, leaves the process's memory flat; a kept reference per round is seen."""

import os
import subprocess
import sys

from . import leakcheck
from .messages import conftest  # noqa: F401  (registers the field tables' assert rewriting)
from .messages.family_data import FIELDS

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leakcheck.py")
PARTS = ["messages", "sylvane", "chronex_rule", "kindguard", "startup"]


def run(*options):
    done = subprocess.run([sys.executable, SCRIPT, *options], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=600)
    verdicts = {}
    for line in done.stdout.splitlines():
        name, *_, last = line.split()
        verdicts[name] = last
    return done, verdicts


def test_repeated_operations_leave_memory_flat():
    done, verdicts = run("--rounds", "60", "--pool-every", "15")
    assert done.returncode == 0, done.stdout + done.stderr
    assert verdicts == {name: "flat" for name in PARTS}


def test_a_kept_reference_per_round_is_reported():
    done, verdicts = run("--rounds", "60", "--pool-every", "0", "--inject-leak")
    assert done.returncode == 1, done.stdout + done.stderr
    for name in ("messages", "sylvane", "chronex_rule"):
        assert verdicts[name] != "flat", done.stdout


def test_measure_only_prints_measurements_without_verdicts():
    # A kept reference grows, but under --measure-only that is a figure, not a finding.
    done, verdicts = run("--rounds", "20", "--pool-every", "0", "--inject-leak",
                         "--only", "chronex_rule", "--only", "startup", "--measure-only")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines[:-1]] == ["chronex_rule", "startup"]
    assert all(line.split()[-2] == "tracked" for line in lines[:-1]), done.stdout
    assert "GREW" not in done.stdout and "flat" not in done.stdout
    assert lines[-1] == "growth measured, not judged (--measure-only)"


def test_the_probed_message_schema_matches_the_field_tables():
    leakcheck.import_modules()
    schema = leakcheck.MessageSchema()
    assert len(schema.classes) == 88
    learned = {cls.__name__: [(name, nested.__name__ if nested else None, kind == "list")
                              for name, kind, nested in fields]
               for cls, fields in schema.fields.items()}
    for name, fields in FIELDS.items():
        assert learned[name] == [(f.name, f.cls, f.is_list) for f in fields], name
    assert learned["AppVersion"] == [("version", None, False), ("build", None, False),
                                     ("config", "ConfigItem", True)]

