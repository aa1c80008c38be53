"""Applying a rule, successfully or not, keeps no reference and drops none."""

import sys

import pytest

import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken

from .support import Options


class Score:
    """A score that stays the same object through every addition."""

    def __iadd__(self, other):
        return self

    def __ge__(self, other):
        return True

    def __gt__(self, other):
        return False


class Increment:
    def __bool__(self):
        return True


def make_options(texts, numeric=False):
    kind = CXtoken.KIND_NUMBER if numeric else CXtoken.KIND_TEXT
    allowed = [[CXtoken(text, kind, Score()) for text in position.split()]
               for position in texts]
    return Options(allowed, [(0, 9)] * len(texts))


RULES = [
    lambda inc: rules.CXDelimiterRule(("%H", "%M"), ":", inc, inc),
    lambda inc: rules.CXLikelyRangeRule(("%H", "%M"), (0, 59), inc, inc),
    lambda inc: rules.CXPatternRule(("%H", ":", "%M"), 1, 0, inc, inc),
    lambda inc: rules.CXMutExclusionRule(("%H", ("%M", "%H")), inc, inc),
]


def watched(rule, opts):
    objects = [rule, opts, opts.allowed, *vars(rule).values()]
    for toklist in opts.allowed:
        objects.append(toklist)
        for tok in toklist:
            objects.extend([tok, tok.score, tok.text])
    # Small integers and None are shared with everything else that runs.
    return [obj for obj in objects if obj is not None and not isinstance(obj, int)]


@pytest.mark.parametrize("make_rule", RULES, ids=["delimiter", "likely", "pattern", "mutex"])
@pytest.mark.parametrize("fail", [False, True], ids=["completes", "fails part-way"])
def test_reference_counts_are_unchanged(make_rule, fail):
    rule = make_rule(Increment())
    opts = make_options(["%H %M", ":", "%M", "%H %S", ":", "%H"], numeric=True)
    if fail:
        # The last possibility's score takes no addition.
        opts.allowed[-1][-1].score = None
    objects = watched(rule, opts)
    before = [sys.getrefcount(obj) for obj in objects]
    errors = 0
    for _ in range(50):
        try:
            rule.apply(opts)
        except TypeError:
            errors += 1
    after = [sys.getrefcount(obj) for obj in objects]
    assert after == before
    assert errors == (50 if fail else 0)
