"""tests.interruptible: a child that a test interrupts starts with SIGINT at its
default action even when the test run inherited it ignored (started with `&` from a
script, or by a runner that ignores it), where a plain child keeps it ignored."""

import signal
import subprocess
import sys

import pytest

from tests.interruptible import interruptible

HANDLER = "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"


@pytest.fixture(params=["inherited ignored", "at its default"])
def sigint(request):
    previous = signal.getsignal(signal.SIGINT)
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN if request.param == "inherited ignored"
                      else signal.default_int_handler)
        yield request.param
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("start", [interruptible, subprocess.Popen], ids=["interruptible", "Popen"])
def test_a_child_raises_keyboard_interrupt(sigint, start):
    child = start([sys.executable, "-c", HANDLER], stdout=subprocess.PIPE, text=True)
    out, _ = child.communicate(timeout=60)
    # A plain child of a run that ignores SIGINT never raises KeyboardInterrupt.
    plain_and_ignored = start is subprocess.Popen and sigint == "inherited ignored"
    assert out.strip() == str(not plain_and_ignored)
    assert signal.getsignal(signal.SIGINT) == (signal.SIG_IGN if sigint == "inherited ignored"
                                               else signal.default_int_handler)
