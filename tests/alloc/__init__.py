"""The allocation-failure injector (failing_new.cpp), a development tool: built
with g++ into build/alloc/ on first use, preloaded into a child interpreter with
LD_PRELOAD, and armed from there through ctypes."""

import ctypes
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "tests", "alloc", "failing_new.cpp")
LIBRARY = os.path.join(ROOT, "build", "alloc", "libfailing_new.so")


def build():
    """The injector's path, built anew when its source is newer."""
    if (os.path.exists(LIBRARY)
            and os.path.getmtime(LIBRARY) >= os.path.getmtime(SOURCE)):
        return LIBRARY
    os.makedirs(os.path.dirname(LIBRARY), exist_ok=True)
    fd, built = tempfile.mkstemp(suffix=".so", dir=os.path.dirname(LIBRARY))
    os.close(fd)
    try:
        subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-shared", "-fPIC",
                        "-Wall", "-Wextra", "-Werror", "-o", built, SOURCE], check=True)
        os.replace(built, LIBRARY)
    finally:
        if os.path.exists(built):
            os.remove(built)
    return LIBRARY


def environment(env=None):
    """`env` (or this process's environment) with the injector preloaded."""
    env = dict(os.environ if env is None else env)
    env["LD_PRELOAD"] = " ".join(filter(None, [build(), env.get("LD_PRELOAD")]))
    return env


class Injector:
    """The preloaded injector, in the process it was preloaded into."""

    def __init__(self):
        if LIBRARY not in os.environ.get("LD_PRELOAD", "").split():
            raise RuntimeError("the injector is not preloaded: run under alloc.environment()")
        lib = ctypes.CDLL(LIBRARY)
        lib.failing_new_calls.restype = ctypes.c_long
        lib.failing_new_failed.restype = ctypes.c_long
        lib.failing_new_arm.argtypes = [ctypes.c_long]
        self._lib = lib

    def arm(self, k):
        """The k-th call of operator new from now fails (k >= 1); 0 disarms."""
        self._lib.failing_new_arm(k)

    def disarm(self):
        self._lib.failing_new_arm(0)

    def calls(self):
        return self._lib.failing_new_calls()

    def failed(self):
        return self._lib.failing_new_failed()
