"""Reads memcheck's XML reports and lists the findings that concern the
package's own extension modules: definite leaks and invalid or uninitialised
memory use where the extension's native code, or the runtime's C functions
that it called directly, made the allocation or the access. A stack that
reaches Python code before any extension frame (the extension called out to
Python, and that code or the interpreter did the rest, as in the interpreter's
lock reinitialisation in forked worker processes) is the interpreter's own.
Exits with 1 when there is any finding (or a report cannot be read), else 0.

    python .ci/valgrind-filter.py memcheck.*.xml
"""

import re
import sys
import xml.etree.ElementTree as ET

OWN_OBJECT = re.compile(r"/quorlith/[^/]+\.so$")
# The interpreter running Python code: frames beyond it belong to the callers.
EVAL_LOOP = "_PyEval_EvalFrameDefault"
MAX_FRAMES = 24
KINDS = {
    "Leak_DefinitelyLost", "InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree",
    "InvalidJump", "InvalidMemPool", "UninitCondition", "UninitValue", "SyscallParam",
    "Overlap", "FishyValue",
}


def frames(error):
    for frame in error.iter("frame"):
        yield {key: (frame.findtext(key) or "") for key in ("obj", "fn", "file", "line")}


def describe(error):
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    lines = [f"{error.findtext('kind')}: {what}"]
    for frame in list(frames(error))[:MAX_FRAMES]:
        place = f"{frame['file']}:{frame['line']}" if frame["file"] else frame["obj"]
        lines.append(f"    {frame['fn'] or '???'} ({place})")
    return "\n".join(lines)


def caused_by_extension(error):
    """Innermost frames first: an extension frame before the eval loop."""
    for frame in frames(error):
        if OWN_OBJECT.search(frame["obj"]):
            return True
        if frame["fn"] == EVAL_LOOP:
            return False
    return False


def own_findings(path):
    root = ET.parse(path).getroot()
    for error in root.iter("error"):
        if error.findtext("kind") in KINDS and caused_by_extension(error):
            yield describe(error)


def main(paths):
    failed = False
    count = 0
    for path in paths:
        try:
            findings = list(own_findings(path))
        except (OSError, ET.ParseError) as error:
            print(f"{path}: unreadable report: {error}")
            failed = True
            continue
        count += 1
        for finding in findings:
            print(f"{path}: {finding}\n")
            failed = True
    print(f"{count} memcheck report(s) read; "
          f"{'findings in the extension modules above' if failed else 'no findings in the extension modules'}")
    return 1 if failed or not count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
