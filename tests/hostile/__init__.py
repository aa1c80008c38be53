"""Hostile-caller cases: caller code that runs in the middle of an operation.

Each module's cases live in `cases_<module>.py` as a list `CASES` of `Case`. A case is a
small script run in its own interpreter under `-X dev`, so that a crash fails that case
alone. The script passes by exiting normally: it asserts that the result holds only live
objects with the values bound before the caller's code ran, or that a clear Python
exception was raised. A case that cannot show where it runs (another runtime version, the
sanitizer build) prints "SKIP: <why>" as its first line and exits normally.
"""
from dataclasses import dataclass


@dataclass(frozen=True)
class Case:
    name: str
    script: str
