"""An isolated interpreter for start-up tests of quorlith.kindguard.

Each test gets a site directory holding the installed quorlith package (its
files linked, so that a `quorlith/vigilon` can be added beside them), a
`recorder` module, and optionally fake `vigilon` packages. The child runs with
`-I -S` (so the installed stand-in `vigilon` is out of reach) and `-W error`.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import quorlith

RECORDER = """
CALLS = []
TYPED = object()

def record(*entry):
    CALLS.append(list(entry))
"""

# A vigilon that records its import and every call the module makes into it.
RECORDING_VIGILON = """
import recorder
recorder.record("import", __name__)

class Config:
    def __init__(self, *args, **kwargs):
        recorder.record("Config", __name__, [repr(a) for a in args],
                        [[key, repr(value)] for key, value in kwargs.items()])

    def typed(self, *args, **kwargs):
        recorder.record("typed", [repr(a) for a in args], sorted(kwargs))
        return recorder.TYPED

    def is_type(self, value, type):
        recorder.record("is_type")
        return True
"""

# The child prints what it saw as JSON on its last line.
PRELUDE = """
import json, sys
sys.path.insert(0, {site!r})
import recorder

def report(**values):
    values["calls"] = recorder.CALLS
    print(json.dumps(values))
"""


class Child:
    def __init__(self, root: Path):
        self.site = root / "site"
        self.package = self.site / "quorlith"
        self.package.mkdir(parents=True)
        for entry in Path(quorlith.__file__).parent.iterdir():
            if entry.name != "__pycache__":
                (self.package / entry.name).symlink_to(entry)
        (self.site / "recorder.py").write_text(RECORDER)

    def add_vigilon(self, source=RECORDING_VIGILON, *, in_package=False):
        """Writes a `vigilon` package at the top level or inside quorlith."""
        directory = (self.package if in_package else self.site) / "vigilon"
        directory.mkdir(exist_ok=True)
        (directory / "__init__.py").write_text(textwrap.dedent(source))

    def run(self, code):
        script = PRELUDE.format(site=str(self.site)) + textwrap.dedent(code)
        return subprocess.run([sys.executable, "-I", "-S", "-W", "error", "-c", script],
                              capture_output=True, text=True, timeout=60,
                              cwd=self.site, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})

    def report(self, code):
        """Runs `code` (which ends by calling `report`) and returns its values."""
        result = self.run(code)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture
def child(tmp_path):
    return Child(tmp_path)
