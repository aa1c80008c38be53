"""The README's examples: every ```python block runs from the checkout's root,
each in its own interpreter, and a ```text block right after one is its exact
output, so that neither can go stale."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^#+ (.*)$", re.MULTILINE)


def readme_examples():
    """(code, expected output or None) for every python block, named after
    the heading above it."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    fences = list(FENCE.finditer(text))
    examples = []
    for index, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        after = fences[index + 1] if index + 1 < len(fences) else None
        expected = None
        if after and after.group(1) == "text" and not text[fence.end():after.start()].strip():
            expected = after.group(2)
        heading = [m.group(1) for m in HEADING.finditer(text, 0, fence.start())][-1]
        examples.append(pytest.param(fence.group(2), expected,
                                     id="{} {}".format(heading, len(examples) + 1)))
    return examples


EXAMPLES = readme_examples()


@pytest.mark.parametrize("code, expected", EXAMPLES)
def test_readme_example_runs(code, expected):
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", code], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    if expected is not None:
        assert done.stdout == expected


def test_every_module_has_an_example():
    modules = {name for code, _ in (example.values for example in EXAMPLES)
               for name in re.findall(r"^from quorlith\.(\w+) import", code, re.MULTILINE)}
    assert modules >= {"messages", "sylvane", "chronex_rule", "kindguard"}
