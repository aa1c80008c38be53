"""Ctrl-C is never lost in a program that imported the package: no Python code of
the package runs where the runtime swallows an exception (a collector callback, a
finaliser, a weak reference's callback), since a signal's KeyboardInterrupt raised
there is printed as "Exception ignored" and dropped. A sweep of the package's
sources and of what importing it installs keeps the whole class out."""

import ast
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from tests.interruptible import interruptible

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "src" / "quorlith"

# A loop that allocates lists (so that the cycle collector runs again and again, over
# more and more objects), interrupted by SIGINT a little after it starts: how many of
# the interrupts never reached it.
ALLOCATING_LOOP = textwrap.dedent("""
    import os, signal, sys, threading, time
    for name in sys.argv[1:]:
        __import__(name)

    def allocate(seconds):
        kept, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            kept.append([])

    lost = 0
    for _ in range(300):
        timer = threading.Timer(0.002, os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            allocate(0.1)
            lost += 1
        except KeyboardInterrupt:
            pass
        timer.join()
    print(lost)
""")


@pytest.mark.parametrize("imported", [[], ["quorlith.sylvane"], ["quorlith.fenwix"]],
                         ids=["nothing", "quorlith.sylvane", "quorlith.fenwix"])
def test_no_interrupt_is_lost_in_allocating_code(imported):
    child = interruptible([sys.executable, "-c", ALLOCATING_LOOP, *imported], cwd=ROOT,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(timeout=120)
    assert (child.returncode, out.strip()) == (0, "0"), err
    assert "Exception ignored" not in err


def package_sources():
    return sorted(PACKAGE.rglob("*.py"))


# Weak-reference helpers that run a Python callback of their own (or the caller's).
CALLBACK_HELPERS = {"finalize", "WeakValueDictionary", "WeakKeyDictionary", "WeakSet",
                    "WeakMethod"}


def swallowing_places(tree):
    """(line, what) for every place in a module where Python code would run as a
    collector callback, a finaliser or a weak reference's callback."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and node.attr == "callbacks":
            found.append((node.lineno, "gc.callbacks"))
        elif isinstance(node, ast.FunctionDef) and node.name == "__del__":
            found.append((node.lineno, node.name))
        elif isinstance(node, ast.Call):
            name = (node.func.attr if isinstance(node.func, ast.Attribute)
                    else getattr(node.func, "id", None))
            if name in CALLBACK_HELPERS:
                found.append((node.lineno, name))
            elif name in ("ref", "proxy") and len(node.args) + len(node.keywords) > 1:
                found.append((node.lineno, "weakref.%s with a callback" % name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names = {alias.name for alias in node.names}
            if isinstance(node, ast.ImportFrom) and node.module == "weakref":
                found += [(node.lineno, "from weakref import " + n)
                          for n in names & (CALLBACK_HELPERS | {"ref", "proxy"})]
    return found


@pytest.mark.parametrize("source, expected", [
    ("import gc\ngc.callbacks.append(print)\n", [(2, "gc.callbacks")]),
    ("class A:\n    def __del__(self):\n        pass\n", [(2, "__del__")]),
    ("import weakref\nweakref.finalize(object, print)\n", [(2, "finalize")]),
    ("import weakref\nr = weakref.ref(print, print)\n", [(2, "weakref.ref with a callback")]),
    ("import weakref\nr = weakref.ref(print)\n", []),
    ("from weakref import WeakValueDictionary\n",
     [(1, "from weakref import WeakValueDictionary")]),
    ("import atexit\natexit.register(print)\n", []),  # its errors are reported
], ids=["gc.callbacks", "__del__", "finalize", "ref with a callback", "plain ref",
        "weak dictionary", "atexit"])
def test_the_sweep_finds_each_kind(source, expected):
    assert swallowing_places(ast.parse(source)) == expected


def test_no_python_code_of_the_package_runs_where_errors_are_swallowed():
    found = {}
    for path in package_sources():
        places = swallowing_places(ast.parse(path.read_text(), str(path)))
        if places:
            found[str(path.relative_to(ROOT))] = places
    assert found == {}


# Every module of the package imported and a pool run: nothing of the package is
# left in the collector's callbacks.
IMPORT_EVERYTHING = textwrap.dedent("""
    import gc, importlib, pkgutil
    import quorlith
    names = ["quorlith"] + [m.name for m in pkgutil.walk_packages(quorlith.__path__, "quorlith.")]
    for name in names:
        importlib.import_module(name)
    import quorlith.fenwix as fenwix
    pool = fenwix.small_job_pool(processes=1)
    pool.submit_tryget(function=print, args=("ran",), kwargs={})
    pool.finish()
    print(len(names) > 10, [getattr(c, "__module__", repr(c)) for c in gc.callbacks])
""")


def test_importing_every_module_installs_no_collector_callback():
    done = subprocess.run([sys.executable, "-c", IMPORT_EVERYTHING], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == "True []", done.stdout
