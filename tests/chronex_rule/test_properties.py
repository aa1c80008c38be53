"""Generated inputs: the rules against a plain-Python model of them, on
well-formed options and on options whose every value runs arbitrary code."""

import copy
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken

from . import reference
from .support import Options

TEXTS = ["%H", "%I", "%M", "%S", "%y", "%Y", "%d", ":", "/", "-", ".", "H", "%", ""]
NUMBERS = st.integers(-3, 70)
text = st.sampled_from(TEXTS)
group = st.one_of(text, st.tuples(text), st.tuples(text, text), st.lists(text, max_size=3))
increment = st.one_of(st.integers(-2, 2), st.just(0.5), st.none())

PAIRS = [
    (rules.CXDelimiterRule, reference.DelimiterRule),
    (rules.CXLikelyRangeRule, reference.LikelyRangeRule),
    (rules.CXPatternRule, reference.PatternRule),
    (rules.CXMutExclusionRule, reference.MutExclusionRule),
]


def rule_arguments(which):
    """Positional arguments of each rule, in constructor order."""
    scores = st.tuples(increment, increment)
    own = [
        st.tuples(group, group),
        st.tuples(group, st.one_of(st.tuples(NUMBERS, NUMBERS), st.tuples(NUMBERS))),
        st.tuples(st.lists(group, max_size=4).map(tuple), st.integers(0, 3),
                  st.integers(-2, 2)),
        st.tuples(st.one_of(st.lists(group, max_size=3).map(tuple), text)),
    ][which]
    return st.tuples(own, scores).map(lambda parts: parts[0] + parts[1])


token_plan = st.tuples(text, st.booleans(), st.integers(-3, 3))
layout = st.lists(st.lists(token_plan, max_size=4), max_size=7)
ranges = st.lists(st.tuples(NUMBERS, NUMBERS), max_size=8)


def build_options(positions, numranges):
    allowed = [[CXtoken(t, CXtoken.KIND_NUMBER if numeric else CXtoken.KIND_TEXT, score)
                for t, numeric, score in toklist] for toklist in positions]
    return Options(allowed, list(numranges))


def outcome(rule, opts):
    try:
        result = rule.apply(opts)
    except Exception as error:  # compared as type and text
        result = (type(error), str(error))
    return result, [[repr(tok.score) for tok in toklist] for toklist in opts.allowed]


@settings(deadline=None)
@given(which=st.integers(0, 3), data=st.data(), positions=layout, numranges=ranges)
def test_well_formed_options_match_the_model(which, data, positions, numranges):
    args = data.draw(rule_arguments(which))
    ext_cls, ref_cls = PAIRS[which]
    ext = outcome(ext_cls(*args), build_options(positions, numranges))
    ref = outcome(ref_cls(*args), build_options(positions, numranges))
    assert ext == ref


# Options whose values run code: every read of a possibility may do one prank
# to the options object or the rule, once.

PRANKS = ["clear", "append", "pop", "rebind", "drop", "rule", "raise", "reapply", None]
ODD_VALUES = [None, 5, "%H", ["%H", ":"], (), math.nan, b"%H", {"%H": 1}]
odd = st.sampled_from(ODD_VALUES)


class Env:
    def __init__(self):
        self.rule = None
        self.options = None


def prank(action, env):
    opts, rule = env.options, env.rule
    allowed = opts.__dict__.get("allowed")
    if action == "clear" and isinstance(allowed, list):
        allowed.clear()
    elif action == "append" and isinstance(allowed, list):
        allowed.append([])
    elif action == "pop" and isinstance(allowed, list) and allowed:
        allowed.pop()
    elif action == "rebind":
        opts.allowed = []
    elif action == "drop":
        opts.__dict__.pop("allowed", None)
    elif action == "rule":
        rule.posscore = None
    elif action == "raise":
        raise KeyError("prank")
    elif action == "reapply":
        rule.apply(opts)


class Prank:
    """A possibility whose reads (and comparisons) may run a prank once."""

    def __init__(self, values, trigger, action, env, equal_by_text):
        self.__dict__["_values"] = dict(values)
        self.__dict__["_trigger"] = trigger
        self.__dict__["_action"] = action
        self.__dict__["_env"] = env
        self.__dict__["_equal_by_text"] = equal_by_text

    def _fire(self, name):
        if self._trigger == name and self._action is not None:
            action, self.__dict__["_action"] = self._action, None
            prank(action, self._env)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._fire(name)
        try:
            value = self._values[name]
        except KeyError:
            raise AttributeError(name) from None
        if name == "is_decorator":
            if isinstance(value, BaseException):
                def fail():
                    raise value
                return fail
            return lambda: value
        return value

    def __setattr__(self, name, value):
        self._fire("set_" + name)
        self._values[name] = value

    def __eq__(self, other):
        self._fire("eq")
        if self._equal_by_text and isinstance(other, Prank):
            return self._values.get("text") == other._values.get("text")
        return self is other

    __hash__ = None


ATTRS = ["text", "kind", "score", "is_decorator"]
prank_plan = st.fixed_dictionaries({
    "text": st.one_of(text, odd),
    "kind": st.sampled_from([CXtoken.KIND_NUMBER, CXtoken.KIND_TEXT, None]),
    "score": st.one_of(st.integers(-3, 3), odd),
    "is_decorator": st.one_of(st.booleans(), odd, st.just(ValueError("decorator"))),
    "missing": st.sets(st.sampled_from(ATTRS), max_size=1),
    "trigger": st.sampled_from(ATTRS + ["set_score", "eq"]),
    "action": st.sampled_from(PRANKS),
    "equal_by_text": st.booleans(),
})
# A position is a list of planned possibilities, or an odd value in its place.
prank_layout = st.lists(st.one_of(st.lists(prank_plan, max_size=3).map(lambda p: ("plans", p)),
                                  odd.map(lambda v: ("odd", v))), max_size=5)
odd_argument = st.one_of(group, odd, st.integers(-1, 3))


def build_pranks(layout, numranges, make_rule, args):
    """Fresh objects for one run: in-place additions may change lists."""
    env = Env()
    allowed = []
    for kind, content in copy.deepcopy(layout):
        if kind == "odd":
            allowed.append(content)
            continue
        allowed.append([
            Prank({name: plan[name] for name in ATTRS if name not in plan["missing"]},
                  plan["trigger"], plan["action"], env, plan["equal_by_text"])
            for plan in content
        ])
    env.options = Options(allowed, copy.deepcopy(numranges))
    env.rule = make_rule(*copy.deepcopy(args))
    return env


def settle(env):
    try:
        result = env.rule.apply(env.options)
    except Exception as error:
        result = (type(error), str(error))
    allowed = env.options.__dict__.get("allowed", [])
    return result, [
        [repr(tok._values.get("score")) if isinstance(tok, Prank) else repr(tok)
         for tok in toklist] if isinstance(toklist, list) else repr(toklist)
        for toklist in allowed
    ]


@settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(which=st.integers(0, 3), plans=prank_layout,
       numranges=st.one_of(ranges, odd), data=st.data())
def test_code_running_values_never_crash(which, plans, numranges, data):
    count = [2, 2, 3, 1][which]
    args = data.draw(st.tuples(*[odd_argument] * count, increment, increment))
    ext_cls, ref_cls = PAIRS[which]
    ext = settle(build_pranks(plans, numranges, ext_cls, args))
    ref = settle(build_pranks(plans, numranges, ref_cls, args))
    assert ext == ref


class TestRunawayInputs:
    """Inputs that never end stop with the runtime's RecursionError."""

    @pytest.mark.parametrize("make_rule", [
        lambda: rules.CXDelimiterRule("%H", "", 0, 1),
        lambda: rules.CXLikelyRangeRule("%H", (0, 9), 1, 1),
        lambda: rules.CXPatternRule(("%H",), posscore=1),
        lambda: rules.CXMutExclusionRule(("%H",), 1, 1),
    ], ids=["delimiter", "likely", "pattern", "mutex"])
    def test_addition_that_applies_the_rule_again(self, make_rule):
        rule = make_rule()

        class Again:
            def __iadd__(self, other):
                rule.apply(opts)
                return self

            def __ge__(self, other):
                return True

            def __gt__(self, other):
                return False

        opts = Options([[CXtoken("%H", CXtoken.KIND_NUMBER, Again())]], [(0, 1)])
        with pytest.raises(RecursionError):
            rule.apply(opts)

    def test_self_containing_positions(self, monkeypatch):
        first, second, middle = [], [], [CXtoken(":")]
        first.append(first)
        second.append(second)

        class Finder:
            @staticmethod
            def get_token_with_text(toklist, text):
                return toklist is middle

        monkeypatch.setattr(rules, "CXtoken", Finder)
        opts = Options([first, middle, second])
        with pytest.raises(RecursionError):
            rules.CXDelimiterRule("%H", ":", 1, 1).apply(opts)
