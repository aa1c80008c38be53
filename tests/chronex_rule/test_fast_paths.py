"""The rules take quiet steps for exact lists, tuples, texts, numbers and
plain instances, and the generic protocol for anything else. Both must give
the same scores and errors, and the caller's objects must see the same reads,
calls, comparisons and stores in the same order as in the plain-Python model,
whichever of them take which path."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken

from .support import Options
from .test_properties import (NUMBERS, PAIRS, build_options, layout, outcome, ranges,
                              rule_arguments)

# Stand-ins that behave as the exact types but take the generic path.


class Seq(list):
    pass


class Tup(tuple):
    pass


class Text(str):
    pass


class ReadThrough(CXtoken):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


class OptionsThrough(Options):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


def generic(value):
    """`value` with every list, tuple and text replaced by a subclass."""
    if isinstance(value, list):
        return Seq(generic(v) for v in value)
    if isinstance(value, tuple):
        return Tup(generic(v) for v in value)
    if isinstance(value, str):
        return Text(value)
    return value


def rule_through(cls):
    return type(cls.__name__ + "Through", (cls,),
                {"__getattribute__": lambda self, name: object.__getattribute__(self, name)})


def generic_options(positions, numranges):
    allowed = Seq(Seq(ReadThrough(Text(t), Text(CXtoken.KIND_NUMBER if numeric else
                                                 CXtoken.KIND_TEXT), score)
                      for t, numeric, score in toklist) for toklist in positions)
    return OptionsThrough(allowed, Seq(Tup(r) for r in numranges))


@settings(deadline=None)
@given(which=st.integers(0, 3), data=st.data(), positions=layout, numranges=ranges)
def test_exact_and_generic_objects_give_the_same_outcome(which, data, positions, numranges):
    ext_cls, ref_cls = PAIRS[which]
    args = data.draw(rule_arguments(which))
    quiet = outcome(ext_cls(*args), build_options(positions, numranges))
    loud_args = [generic(a) for a in args]
    loud = outcome(rule_through(ext_cls)(*loud_args), generic_options(positions, numranges))
    model = outcome(rule_through(ref_cls)(*loud_args), generic_options(positions, numranges))
    assert quiet == loud == model


# Event traces: a run's objects are each either exact or traced, and every
# traced object logs what is done to it.

LOG = []
WATCHED = {"text", "kind", "score", "is_decorator", "allowed", "numranges", "posscore",
           "negscore", "directives", "delimiters", "likelyrange", "sequence", "maxdistance",
           "minmatchscore"}


class TracedToken(CXtoken):
    def __getattribute__(self, name):
        if name in WATCHED:
            LOG.append((object.__getattribute__(self, "tag"), "get", name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        if name == "score" and "tag" in vars(self):
            LOG.append((self.tag, "set", repr(value)))
        object.__setattr__(self, name, value)


class TracedList(list):
    def __iter__(self):
        LOG.append((self.tag, "iter"))
        return super().__iter__()

    def __getitem__(self, index):
        LOG.append((self.tag, "item", index))
        return super().__getitem__(index)

    def __len__(self):
        LOG.append((self.tag, "len"))
        return super().__len__()

    def __eq__(self, other):
        LOG.append((self.tag, "eq", getattr(other, "tag", None)))
        return super().__eq__(other)

    __hash__ = None


class TracedText(str):
    def __eq__(self, other):
        LOG.append(("text", str(self), "eq", str(other)))
        return str(self) == str(other)

    __hash__ = str.__hash__


class TracedNumber(int):
    def _log(self, op, other):
        LOG.append(("number", int(self), op, repr(other)))

    def __ge__(self, other):
        self._log("ge", other)
        return int(self) >= other

    def __le__(self, other):
        self._log("le", other)
        return int(self) <= other

    def __gt__(self, other):
        self._log("gt", other)
        return int(self) > other

    def __lt__(self, other):
        self._log("lt", other)
        return int(self) < other

    def __add__(self, other):
        self._log("add", other)
        return TracedNumber(int(self) + other)

    __radd__ = __add__


class TracedOptions(Options):
    def __getattribute__(self, name):
        if name in WATCHED:
            LOG.append(("options", "get", name))
        return object.__getattribute__(self, name)


def traced_rule(cls):
    def __getattribute__(self, name):
        if name in WATCHED:
            LOG.append(("rule", "get", name))
        return object.__getattribute__(self, name)

    return type(cls.__name__ + "Traced", (cls,), {"__getattribute__": __getattribute__})


class TracingClass(type):
    def __getattribute__(cls, name):
        if name in ("KIND_NUMBER", "get_token_with_text"):
            LOG.append(("CXtoken", "get", name))
        return super().__getattribute__(name)


class TracedTokenClass(CXtoken, metaclass=TracingClass):
    @classmethod
    def get_token_with_text(cls, possibilities, text):
        LOG.append(("CXtoken", "call", getattr(possibilities, "tag", None), str(text)))
        return CXtoken.get_token_with_text(possibilities, text)


traced = st.booleans()
plan = st.tuples(st.sampled_from(["%H", "%M", "%S", ":", "H", "%"]), st.booleans(),
                 st.integers(-2, 2), traced, traced)
trace_layout = st.lists(st.tuples(st.lists(plan, max_size=3), traced), max_size=6)


def build_traced(positions, numranges, traced_options):
    tag = iter(range(1000))
    allowed = []
    for toklist, traced_list in positions:
        toks = []
        for text, numeric, score, traced_tok, traced_values in toklist:
            kind = CXtoken.KIND_NUMBER if numeric else CXtoken.KIND_TEXT
            if traced_values:
                text, kind, score = TracedText(text), TracedText(kind), TracedNumber(score)
            if traced_tok:
                tok = TracedToken(text, kind, score)
                object.__setattr__(tok, "tag", next(tag))
            else:
                tok = CXtoken(text, kind, score)
            toks.append(tok)
        if traced_list:
            toks = TracedList(toks)
            toks.tag = next(tag)
        allowed.append(toks)
    cls = TracedOptions if traced_options else Options
    return cls(allowed, [tuple(map(TracedNumber, r)) for r in numranges])


def trace(make_rule, positions, numranges, traced_options):
    opts = build_traced(positions, numranges, traced_options)
    rule = make_rule()
    LOG.clear()
    try:
        rule.apply(opts)
    except Exception as error:
        LOG.append(("raised", type(error).__name__, str(error)))
    events = list(LOG)
    return events, [[repr(tok.score) for tok in toklist] for toklist in opts.allowed]


@settings(deadline=None)
@given(which=st.integers(0, 3), data=st.data(), positions=trace_layout,
       numranges=st.lists(st.tuples(NUMBERS, NUMBERS), min_size=6, max_size=6),
       traced_options=traced, traced_rule_object=traced, traced_class=traced)
def test_traced_objects_see_the_events_of_the_model(which, data, positions, numranges,
                                                   traced_options, traced_rule_object,
                                                   traced_class):
    args = data.draw(rule_arguments(which))
    ext_cls, ref_cls = PAIRS[which]
    if traced_rule_object:
        ext_cls, ref_cls = traced_rule(ext_cls), traced_rule(ref_cls)
    rules.CXtoken = TracedTokenClass if traced_class else CXtoken
    try:
        ext = trace(lambda: ext_cls(*args), positions, numranges, traced_options)
        ref = trace(lambda: ref_cls(*args), positions, numranges, traced_options)
    finally:
        rules.CXtoken = CXtoken
    assert ext == ref


@pytest.mark.parametrize("make_rule", [
    lambda: rules.CXDelimiterRule(("%H", "%M"), ":", 1, -1),
    lambda: rules.CXLikelyRangeRule(("%H", "%M"), (0, 59), 1, -1),
    lambda: rules.CXPatternRule(("%H", ":", "%M"), 1, 0, 1, -1),
    lambda: rules.CXMutExclusionRule(("%H", "%M"), 1, -1),
], ids=["delimiter", "likely", "pattern", "mutex"])
def test_descriptor_added_between_applications_is_used(make_rule):
    """A class that learns a `score` property after an application has read
    its instances' scores directly is read through the property next time."""

    class Plain(CXtoken):
        pass

    opts = Options([[Plain(t, CXtoken.KIND_NUMBER) for t in p.split()]
                    for p in ["%H", ":", "%M", "%H %M"]], [(0, 9)] * 4)
    rule = make_rule()
    rule.apply(opts)
    stored = []
    Plain.score = property(lambda tok: 10, lambda tok, value: stored.append(value))
    rule.apply(opts)
    assert stored and set(stored) <= {9, 11}


def test_an_instance_method_stored_under_an_uninterned_name_is_called():
    """A class's shared attribute names may hold `is_decorator` as an equal text
    that is not the interned one (stored through another instance's __dict__);
    an instance's own `is_decorator` stored inline then still answers."""

    class Token(CXtoken):
        pass

    other = Token("%H")
    other.__dict__["".join(["is_", "decorator"])] = lambda: True
    tok = Token("%H")
    tok.is_decorator = lambda: True
    rules.CXPatternRule(("%H",), 1, 1, 10, -10).apply(Options([[tok]]))
    assert tok.score == 10


def test_token_class_method_is_called_as_it_is_now():
    """The delimiter rule calls what the token class's class method wraps at
    that moment, also after its __init__ gave it another function, and what a
    plain object bound in the class's place offers."""
    calls = []

    def calling(label):
        def get_token_with_text(cls, possibilities, text):
            calls.append(label)
            return CXtoken.get_token_with_text(possibilities, text)
        return get_token_with_text

    class Token(CXtoken):
        get_token_with_text = classmethod(calling("first"))

    class Stand:
        get_token_with_text = staticmethod(lambda possibilities, text: calling("plain")(
            None, possibilities, text))

    opts = Options([[Token("%H")], [Token(":")], [Token("%M")]])
    rule = rules.CXDelimiterRule(("%H", "%M"), ":", 1, -1)
    try:
        rules.CXtoken = Token
        rule.apply(opts)
        vars(Token)["get_token_with_text"].__init__(calling("second"))
        rule.apply(opts)
        rules.CXtoken = Stand()
        rule.apply(opts)
    finally:
        rules.CXtoken = CXtoken
    assert calls == ["first"] * 3 + ["second"] * 3 + ["plain"] * 3
    assert [tok.score for toklist in opts.allowed for tok in toklist] == [3, 0, 3]


# Caller code that changes what a rule reads, run in the middle of an
# application whose other objects are all exact: the change must be seen at
# the next read, as in the model.


class Env:
    rule = None
    options = None


def meddle(env, action):
    kind, what, value = action
    if kind == "rule":
        setattr(env.rule, what, value)
    elif kind == "options":
        setattr(env.options, what, value)
    elif kind == "clear" and env.options.allowed:
        env.options.allowed[what % len(env.options.allowed)].clear()
    elif kind == "drop" and env.options.allowed:
        del env.options.allowed[what % len(env.options.allowed)]


class MeddlingScore(int):
    """A score whose first comparison or addition runs one action."""

    def _once(self):
        action, self.action = getattr(self, "action", None), None
        if action is not None:
            meddle(self.env, action)

    def __ge__(self, other):
        self._once()
        return int(self) >= other

    def __gt__(self, other):
        self._once()
        return int(self) > other

    def __lt__(self, other):
        self._once()
        return int(self) < other

    def __add__(self, other):
        self._once()
        return int(self) + other


class MeddlingToken(CXtoken):
    """A possibility whose first decorator test runs one action."""

    def is_decorator(self):
        action, self.action = getattr(self, "action", None), None
        if action is not None:
            meddle(self.env, action)
        return super().is_decorator()


RULE_VALUES = {
    "posscore": [0, 2, None], "negscore": [0, -3, None], "directives": [("%M",), "%", ()],
    "delimiters": ["", ":"], "likelyrange": [(0, 0), (1,)], "sequence": [(":",), ("%H", "%M")],
    "maxdistance": [0, 2], "minmatchscore": [-5, 1],
}
action = st.one_of(
    st.tuples(st.just("rule"), st.sampled_from(sorted(RULE_VALUES)), st.integers(0, 2)),
    st.tuples(st.just("options"), st.sampled_from(["allowed", "numranges"]), st.just(None)),
    st.tuples(st.sampled_from(["clear", "drop"]), st.integers(0, 5), st.just(None)),
)
meddling_plan = st.tuples(st.sampled_from(["%H", "%M", "%S", ":", "H"]), st.booleans(),
                          st.integers(-1, 1), st.one_of(st.none(), action), st.booleans())
meddling_layout = st.lists(st.lists(meddling_plan, max_size=3), max_size=6)


def build_meddling(positions, make_rule):
    env = Env()
    allowed = []
    for toklist in positions:
        toks = []
        for text, numeric, score, act, in_decorator in toklist:
            if act is not None and act[0] == "rule":
                values = RULE_VALUES[act[1]]
                act = ("rule", act[1], values[act[2] % len(values)])
            if act is not None and act[0] == "options":
                act = ("options", act[1], [] if act[1] == "allowed" else None)
            kind = CXtoken.KIND_NUMBER if numeric else CXtoken.KIND_TEXT
            if act is not None and in_decorator:
                tok = MeddlingToken(text, kind, score)
                tok.action, tok.env = act, env
            elif act is not None:
                tok = CXtoken(text, kind, MeddlingScore(score))
                tok.score.action, tok.score.env = act, env
            else:
                tok = CXtoken(text, kind, score)
            toks.append(tok)
        allowed.append(toks)
    env.options = Options(allowed, [(0, 9)] * len(allowed))
    env.rule = make_rule()
    return env


@settings(deadline=None, max_examples=300)
@given(which=st.integers(0, 3), data=st.data(), positions=meddling_layout)
def test_changes_made_mid_application_are_seen_as_in_the_model(which, data, positions):
    args = data.draw(rule_arguments(which))
    ext_cls, ref_cls = PAIRS[which]
    results = []
    for cls in (ext_cls, ref_cls):
        env = build_meddling(positions, lambda: cls(*args))
        toks = [tok for toklist in env.options.allowed for tok in toklist]
        try:
            result = env.rule.apply(env.options)
        except Exception as error:
            result = (type(error), str(error))
        results.append((result, [repr(int(tok.score)) if isinstance(tok.score, int)
                                 else repr(tok.score) for tok in toks]))
    assert results[0] == results[1]
