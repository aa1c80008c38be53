"""Caller code run mid-operation (rebound names, __setattr__, a key's __eq__, finalisers)
must never crash the interpreter or leave a freed object in a result."""
import importlib
import pkgutil
import subprocess
import sys
import textwrap

import pytest

import tests.hostile as hostile

PRELUDE = textwrap.dedent("""
    import gc, sys
    def raises(exc_type, fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except exc_type as exc:
            return exc
        raise AssertionError(f"{fn!r} did not raise {exc_type.__name__}")
""")


def all_cases():
    for info in pkgutil.iter_modules(hostile.__path__):
        if info.name.startswith("cases_"):
            module = importlib.import_module(f"{hostile.__name__}.{info.name}")
            for case in module.CASES:
                yield pytest.param(case, id=f"{info.name[6:]}-{case.name}")


@pytest.mark.parametrize("case", list(all_cases()))
def test_hostile_caller(case, tmp_path):
    code = PRELUDE + textwrap.dedent(case.script)
    result = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True,
                            text=True, timeout=120, cwd=tmp_path)
    # A case that cannot show where it runs says so, and why, on its first line.
    if result.returncode == 0 and result.stdout.startswith("SKIP: "):
        pytest.skip(result.stdout.splitlines()[0][6:])
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n"
        f"{result.stderr}")
