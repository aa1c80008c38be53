"""The examples of the README and of the documents in docs/: every ```python
block runs from the checkout's root, each in its own interpreter, and a
```text block right after one is its exact output, so that neither can go
stale. The README holds a runnable example for every public module."""

import glob
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^#+ (.*)$", re.MULTILINE)
DOCUMENTS = ["README.md"] + sorted(
    os.path.relpath(path, ROOT) for path in glob.glob(os.path.join(ROOT, "docs", "*.md")))


def examples(document):
    """(code, expected output or None) for every python block of `document`
    (a path from the checkout's root), named after the heading above it."""
    with open(os.path.join(ROOT, document), encoding="utf-8") as f:
        text = f.read()
    fences = list(FENCE.finditer(text))
    found = []
    for index, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        after = fences[index + 1] if index + 1 < len(fences) else None
        expected = None
        if after and after.group(1) == "text" and not text[fence.end():after.start()].strip():
            expected = after.group(2)
        heading = [m.group(1) for m in HEADING.finditer(text, 0, fence.start())][-1]
        found.append(pytest.param(fence.group(2), expected, id="{}: {} {}".format(
            document, heading, len(found) + 1)))
    return found


README_EXAMPLES = examples("README.md")
EXAMPLES = [example for document in DOCUMENTS for example in examples(document)]


@pytest.mark.parametrize("code, expected", EXAMPLES)
def test_example_runs_and_prints_what_it_shows(code, expected):
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", code], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    if expected is not None:
        assert done.stdout == expected


def test_every_module_has_an_example_in_the_readme():
    modules = {name for code, _ in (example.values for example in README_EXAMPLES)
               for name in re.findall(r"^from quorlith\.(\w+) import", code, re.MULTILINE)}
    assert modules >= {"messages", "sylvane", "chronex_rule", "kindguard", "fenwix"}


def test_every_document_is_linked_from_the_readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    documents = [document for document in DOCUMENTS if document != "README.md"]
    assert documents
    assert [document for document in documents if "(" + document + ")" not in readme] == []


LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


@pytest.mark.parametrize("document", DOCUMENTS)
def test_every_link_to_a_file_of_the_checkout_finds_it(document):
    with open(os.path.join(ROOT, document), encoding="utf-8") as f:
        targets = [m.group(1) for m in LINK.finditer(f.read()) if "://" not in m.group(1)]
    folder = os.path.dirname(os.path.join(ROOT, document))
    assert [t for t in targets if not os.path.exists(os.path.join(folder, t))] == []
