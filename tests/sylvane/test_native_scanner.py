"""The native dump-line scanner against the runtime's own pattern engine and
number conversions, on generated lines."""

import math

from hypothesis import example, given, strategies as st

import quorlith.sylvane as sy

from . import reference

# Pieces that make the two patterns match, nearly match or match in more
# than one way, with characters that strip() and `\s` treat alike or not.
PIECES = [
    "0", "1", "7", "12", "007", "99999999999999999999", ":", "[", "]", "<", ",", "=", " ", "\t",
    "\r", "\x1c", "\x0b", "\n", "leaf", ":leaf=", ",cover=", "yes=", ",no=", ",missing=",
    ",gain=", "]\tyes=", "] yes=", "-", "+", ".", "e", "E", "5", "1e400", "-0", "inf", "nan",
    "1_0", "0x1", "f", "x y", "é", "٣", "\u2003",
]

lines = st.lists(st.sampled_from(PIECES), max_size=24).map("".join)


def split_line(number, feature, value, yes, no, missing, gain, cover, gap):
    return "%s:[%s<%s]%syes=%s,no=%s,missing=%s,gain=%s,cover=%s" % (
        number, feature, value, gap, yes, no, missing, gain, cover)


texts = st.lists(st.sampled_from(PIECES), max_size=5).map("".join)
split_lines = st.builds(split_line, st.sampled_from(["0", "12", "007"]), texts, texts, texts,
                        texts, texts, texts, texts, st.sampled_from([" ", "\t", "\x1c", "  "]))
numbers = st.one_of(
    st.floats(allow_nan=False).map(repr),
    st.floats(allow_nan=False).map(lambda x: "%.17e" % x),
    st.integers(-10**30, 10**30).map(str),
    st.decimals(allow_nan=False, allow_infinity=False).map(str),
)
leaf_lines = st.builds("{}:leaf={},cover={}".format, st.integers(0, 10**20), numbers, numbers)


def outcome(module, line):
    try:
        node = module.XgbModelParser().parse_xgb_tree_node(line)
    except Exception as exc:  # the conversions' own errors, text included
        return type(exc).__name__, str(exc)
    if node is None:
        return None

    def exact(value):
        if isinstance(value, float):
            return "nan" if math.isnan(value) else value.hex()
        return type(value).__name__, value

    return {name: exact(value) for name, value in vars(node).items()}


@given(lines)
@example("0:leaf=0.5,cover=4,cover=5")
@example("3:[a<b<0.5] yes=1,no=2,missing=1,gain=1,cover=2")
@example("3:[a]\tyes=1<0.5] yes=1,no=2,missing=1,gain=1,cover=2")
@example("3:[a<1] yes=1,no=2,missing=1,gain=1,cover=2\n")
@example("3:[a<1] yes=1,no=2,missing=,no=3,missing=4,gain=5,gain=6,cover=7,cover=8")
def test_any_line(line):
    assert outcome(sy, line) == outcome(reference, line)


@given(split_lines)
def test_split_lines(line):
    assert outcome(sy, line) == outcome(reference, line)


@given(leaf_lines)
def test_leaf_numbers(line):
    assert outcome(sy, line) == outcome(reference, line)
