"""Children that Ctrl-C interrupts, however the test run was started.

A process started in the background by a script (`cmd &`), or by a runner that
ignores SIGINT, inherits SIGINT ignored, and so does every child it starts: an
interpreter that starts with SIGINT ignored keeps it ignored and never raises
KeyboardInterrupt. A test that interrupts a child starts it with SIGINT at its
default action, whatever this process inherited."""

import signal
import subprocess


def interruptible(args, **popen):
    """subprocess.Popen(args, **popen), the child starting with SIGINT at its
    default action (an interpreter then raises KeyboardInterrupt on it). A
    signal caught by a handler takes its default action again in the program
    a child runs, so SIGINT gets a handler here while the child is started.
    Called from the main thread, which alone sets handlers."""
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.SIG_IGN:
        return subprocess.Popen(args, **popen)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return subprocess.Popen(args, **popen)
    finally:
        signal.signal(signal.SIGINT, previous)
