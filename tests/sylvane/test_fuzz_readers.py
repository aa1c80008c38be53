"""Mutated real dumps through both readers: every outcome is a model, None, or
one of the readers' errors (ValueError, KeyError, RecursionError), never a
crash, and the native module's outcome, node table included, is the
reference's."""

import json
import os

from hypothesis import HealthCheck, given, settings, strategies as st

import quorlith.sylvane as native

from . import reference
from .conftest import DATA_DIR
from .test_real_dumps import MODELS, flatten, node_fields

READER_ERRORS = (ValueError, KeyError, RecursionError)
MAX_TREES = st.sampled_from([-1, 0, 1, 2, 3])


def tree_texts(name):
    with open(os.path.join(DATA_DIR, name + ".json")) as f:
        return json.load(f)


TEXTS = {name: tree_texts(name) for name in MODELS}

# Pieces a mutation may put into a line: the dump's own syntax, other number
# forms, separators and text that is not the dump's at all.
JUNK = st.sampled_from([
    "leaf", "booster[1]:", ":", "[", "]", "<", "=", ",", ",cover=", "yes=", ",no=", " ", "\t",
    "\r", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\x00", "nan", "inf", "-", "+", "1e400",
    "0x1", "1_0", "\u0663", "\uff11", "\xa0", "\u00e9", "\ud7ff", "12", "-0",
])


@st.composite
def mutate(draw, lines):
    """One change to a list of lines, the kind of damage a dump meets."""
    lines = list(lines)
    if not lines:
        return [draw(JUNK)]
    k = draw(st.integers(0, len(lines) - 1))
    line = lines[k]
    kind = draw(st.sampled_from(
        ["delete", "duplicate", "move", "swap children", "renumber child", "truncate",
         "junk", "replace number", "blank", "header", "crlf"]))
    if kind == "delete":
        del lines[k]
    elif kind == "duplicate":
        lines.insert(draw(st.integers(0, len(lines))), line)
    elif kind == "move":
        lines.insert(draw(st.integers(0, len(lines) - 1)), lines.pop(k))
    elif kind == "swap children" and "yes=" in line:
        head, _, rest = line.partition("yes=")
        yes, _, rest = rest.partition(",no=")
        no, _, rest = rest.partition(",")
        lines[k] = f"{head}yes={no},no={yes},{rest}"
    elif kind == "renumber child" and "yes=" in line:
        # A child number that may be missing, the node itself or an ancestor.
        lines[k] = _set_child(line, draw(st.integers(0, 40)), draw)
    elif kind == "truncate":
        lines[k] = line[:draw(st.integers(0, len(line)))]
    elif kind == "junk":
        at = draw(st.integers(0, len(line)))
        lines[k] = line[:at] + draw(JUNK) + line[at + draw(st.integers(0, 2)):]
    elif kind == "replace number":
        starts = [i for i, c in enumerate(line)
                  if c.isdigit() and (i == 0 or not line[i - 1].isdigit())]
        if starts:
            at = draw(st.sampled_from(starts))
            end = at
            while end < len(line) and (line[end].isdigit() or line[end] in ".e-"):
                end += 1
            lines[k] = line[:at] + draw(JUNK) + line[end:]
    elif kind == "blank":
        lines.insert(k, draw(st.sampled_from(["", " ", "\t\t"])))
    elif kind == "header":
        lines.insert(k, "booster[%d]:" % k)
    elif kind == "crlf":
        lines = [piece + "\r" for piece in lines]
    return lines


def _set_child(line, number, draw):
    key = draw(st.sampled_from(["yes=", ",no="]))
    head, sep, rest = line.partition(key)
    if not sep:
        return line
    _, comma, rest = rest.partition(",")
    return f"{head}{key}{number}{comma}{rest}"


@st.composite
def mutated_trees(draw):
    """The first trees of a real dump, each as its list of lines, damaged."""
    texts = TEXTS[draw(st.sampled_from(MODELS))]
    trees = [text.split("\n") for text in texts[:draw(st.integers(1, 4))]]
    for _ in range(draw(st.integers(1, 4))):
        k = draw(st.integers(0, len(trees) - 1))
        action = draw(st.sampled_from(["lines", "lines", "lines", "drop", "copy", "empty"]))
        if action == "lines":
            trees[k] = draw(mutate(trees[k]))
        elif action == "drop":
            del trees[k]
            if not trees:
                trees.append([])
        elif action == "copy":
            trees.insert(draw(st.integers(0, len(trees))), list(trees[k]))
        else:
            trees[k] = [draw(st.sampled_from(["", " ", "\t"]))]
    return trees


def table(parser):
    nodes = getattr(parser, "xgbNodeList", None)
    if nodes is None:
        return None
    return [(number, node_fields(node)) for number, node in nodes.items()]


def outcome(module, read, source, max_trees):
    parser = module.XgbModelParser()
    try:
        model = getattr(parser, read)(source, max_trees)
    except READER_ERRORS as error:
        # The text of a recursion error names what recursed; only its kind is the reader's.
        text = None if isinstance(error, RecursionError) else str(error)
        return type(error).__name__, text, table(parser)
    if model is None:
        return None, None, table(parser)
    assert type(model) is module.XgbModel
    return [flatten(tree) for tree in model.XgbTrees], None, table(parser)


FUZZ = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                      HealthCheck.data_too_large])


@FUZZ
@given(mutated_trees(), MAX_TREES)
def test_memory_reader_on_damaged_dumps(trees, max_trees):
    dump = ["\n".join(lines) for lines in trees]
    got = outcome(native, "get_xgb_model_from_memory", dump, max_trees)
    assert got == outcome(reference, "get_xgb_model_from_memory", dump, max_trees)


def file_text(trees, headers):
    parts = []
    for k, lines in enumerate(trees):
        if headers:
            parts.append("booster[%d]:" % k)
        parts.extend(lines)
    return "\n".join(parts) + "\n"


@FUZZ
@given(mutated_trees(), MAX_TREES, st.booleans(), st.binary(max_size=3), st.integers(0, 10**6))
def test_file_reader_on_damaged_dumps(tmp_path_factory, trees, max_trees, headers, junk, at):
    data = file_text(trees, headers).encode()
    if junk:
        # Bytes that may not decode, somewhere in the file.
        at %= len(data) + 1
        data = data[:at] + junk + data[at:]
    path = tmp_path_factory.getbasetemp() / "damaged_model.txt"
    path.write_bytes(data)
    got = outcome(native, "get_xgb_model_from_file", str(path), max_trees)
    assert got == outcome(reference, "get_xgb_model_from_file", str(path), max_trees)


@FUZZ
@given(st.lists(st.one_of(JUNK, st.text(max_size=6)), max_size=8).map("".join))
def test_single_lines_of_junk_in_real_trees(junk):
    trees = [junk + text for text in TEXTS["binary_named"][:2]]
    got = outcome(native, "get_xgb_model_from_memory", trees, -1)
    assert got == outcome(reference, "get_xgb_model_from_memory", trees, -1)
