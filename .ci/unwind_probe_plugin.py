"""pytest plugin for .ci/unwind-probe: the probe throws only while a test's
body runs, so that collecting and preparing the tests succeeds."""

import ctypes
import glob
import os

import pytest

_switches = []


def _hold_off(value):
    if not _switches:
        import quorlith
        folder = os.path.dirname(quorlith.__file__)
        for library in sorted(glob.glob(os.path.join(folder, "*.so"))):
            module = ctypes.CDLL(library)
            _switches.append(ctypes.c_int.in_dll(module, "quorlith_unwind_probe_off"))
    for switch in _switches:
        switch.value = value


def pytest_configure(config):
    _hold_off(1)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    _hold_off(0)
    try:
        yield
    finally:
        _hold_off(1)
