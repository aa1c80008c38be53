"""Finalisers run where they run in the plain-Python model: a rule keeps a
value only as long as the model's variable or temporary for it would, so a
possibility, list or text that only an old value held dies at the same step,
and what its finaliser changes is seen (or not) as in the model."""

import gc

import pytest

import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken

from . import reference
from .support import Options


class Scene:
    """One application's log and the actions its hooks and finalisers take;
    nothing is logged or done once the application is over."""

    def __init__(self):
        self.log = []
        self.open = True
        self.options = None
        self.rule = None

    def note(self, *event):
        if self.open:
            self.log.append(event)
        return self.open

    def act(self, action):
        """("drop", *p): `options.allowed` rebound to a copy whose positions p
        are new empty lists; ("bump", p, i, n): the score of possibility i at
        position p raised by n; ("rule", name, value) and ("options", name,
        value): an attribute rebound; ("class", cls): `CXtoken` rebound."""
        kind, *args = action
        opts = self.options
        if kind == "drop":
            opts.allowed = [[] if k in args else toklist
                            for k, toklist in enumerate(opts.allowed)]
        elif kind == "bump":
            tok = opts.allowed[args[0]][args[1]]
            tok.score = int(tok.score) + args[2]
        elif kind == "rule":
            setattr(self.rule, args[0], args[1])
        elif kind == "options":
            setattr(opts, args[0], args[1])
        elif kind == "class":
            rules.CXtoken = args[0]


class Mortal(CXtoken):
    """A possibility whose finaliser logs and takes one action."""

    def __init__(self, scene, name, text, score=0, action=None):
        super().__init__(text, CXtoken.KIND_NUMBER, score)
        self.scene, self.name, self.action = scene, name, action

    def __del__(self):
        if self.scene.note("del", self.name) and self.action:
            self.scene.act(self.action)


class MortalText(str):
    """A text (directive, delimiter or entry) whose finaliser logs and acts."""

    def __del__(self):
        if self.scene.note("del", self.name) and self.action:
            self.scene.act(self.action)


def mortal_text(scene, name, text, action=None):
    value = MortalText(text)
    value.scene, value.name, value.action = scene, name, action
    return value


class Score(int):
    """A score that logs its comparisons and additions; the first one takes
    the score's action."""

    def _seen(self, op):
        if self.scene.note(op, self.name, int(self)) and self.action:
            action, self.action = self.action, None
            self.scene.act(action)

    def __gt__(self, other):
        self._seen("gt")
        return int(self) > other

    def __lt__(self, other):
        self._seen("lt")
        return int(self) < other

    def __ge__(self, other):
        self._seen("ge")
        return int(self) >= other

    def __le__(self, other):
        self._seen("le")
        return int(self) <= other

    def __bool__(self):
        self._seen("bool")
        return int(self) != 0

    def __add__(self, other):
        self._seen("add")
        return score(self.scene, self.name, int(self) + other)

    __radd__ = __add__


def score(scene, name, value, action=None):
    made = Score(value)
    made.scene, made.name, made.action = scene, name, action
    return made


def plain(text, value=0):
    return CXtoken(text, CXtoken.KIND_NUMBER, value)


def token_class(scene, name, action=None):
    """A `CXtoken` class whose `get_token_with_text` logs, and takes an action
    at its first call."""

    def get_token_with_text(cls, possibilities, text):
        if scene.note("call", name) and cls.action:
            action, cls.action = cls.action, None
            scene.act(action)
        return CXtoken.get_token_with_text(possibilities, text)

    return type(name, (CXtoken,), {"get_token_with_text": classmethod(get_token_with_text),
                                   "action": action})


# Each case: (model rule class, arguments, build), where build(scene) gives the
# positions (and optionally numranges) with the hooks and finalisers in place.

def mutex_old_list_dies_when_pass_one_ends(scene):
    # The old positions die as the first walk ends, before the best entry is
    # chosen; the finaliser of a possibility they alone held raises %M.
    return [
        [plain("%H", 1)],
        [Mortal(scene, "gone", "%S", action=("bump", 3, 0, 5))],
        [plain("%H", score(scene, "h2", 0, action=("drop", 1)))],
        [plain("%M", 0)],
    ]


def mutex_loop_variables_keep_the_last_position(scene):
    # The walk's variables keep the last position and possibility alive until
    # the scoring walk assigns them again: after the best entry is chosen.
    return [
        [plain("%H", score(scene, "h0", 2, action=("drop", 2)))],
        [plain("%H", 1), plain("%M", 3)],
        [Mortal(scene, "first", "%S", action=("bump", 0, 0, 5)), Mortal(scene, "last", "%S")],
    ]


def mutex_entry_dies_with_the_rebound_directives(scene):
    # The old directives die as the comparison that rebinds them ends.
    scene.rule.directives = ("%H", (mortal_text(scene, "entry", "%M", ("bump", 0, 0, 5)),))
    return [
        [plain("%H", 2)],
        [plain("%M", 3)],
        [plain("%M", score(scene, "m", 1, action=("rule", "directives", ("%H", "%M"))))],
    ]


def delimiter_class_rebound_by_a_finaliser(scene):
    # The old positions die inside the first call; the class called next is
    # the one the finaliser bound.
    second = token_class(scene, "second")
    rules.CXtoken = token_class(scene, "first", action=("drop", 2))
    return [
        [plain("%H")],
        [plain(":")],
        [Mortal(scene, "gone", "%S", action=("class", second))],
        [plain("%M")],
    ]


def delimiter_last_delimiter_lives_to_the_end(scene):
    # The loop variable keeps the last delimiter of the rebound delimiters
    # until the rule returns, after every score is raised.
    rules.CXtoken = token_class(scene, "finder", action=("rule", "delimiters", ":"))
    scene.rule.delimiters = (":", mortal_text(scene, "delimiter", "-"))
    return [
        [plain("%H", score(scene, "h", 0))],
        [plain(":")],
        [plain("%M", score(scene, "m", 0))],
    ]


def likely_old_list_dies_at_the_rebinding(scene):
    # Only the position being walked is held: the rest of the old positions
    # die inside the addition that rebinds them.
    return [
        [plain("%H", score(scene, "h", 0, action=("drop", 1))), plain("%H", score(scene, "i", 0))],
        [Mortal(scene, "gone", "%H")],
        [plain("%H", score(scene, "j", 0))],
    ]


def likely_old_ranges_die_at_the_rebinding(scene):
    # The old ranges die inside the addition that rebinds them, so the raise
    # their finaliser makes is overwritten by that addition's store.
    bound = mortal_text(scene, "range", "x", ("bump", 0, 0, 5))
    scene.options.numranges = [(0, 5, bound)] * 3
    return [
        [plain("%H", score(scene, "h", 0, action=("options", "numranges", [(0, 5)] * 3))),
         plain("%H", score(scene, "i", 0))],
        [plain("%H", score(scene, "j", 0))],
    ]


def pattern_walk_variable_keeps_the_last_possibility(scene):
    # The old positions die as the walk ends, but the walk's variable keeps
    # the last one until the walk for penalties assigns it again.
    scene.rule.posscore = score(scene, "pos", 1)
    return [
        [plain("%H", score(scene, "h", 0, action=("drop", 3, 4)))],
        [plain(":", score(scene, "colon", 0))],
        [plain("%M", score(scene, "m", 0))],
        [Mortal(scene, "early", "%S")],
        [Mortal(scene, "late", "%S")],
    ]


CASES = [
    (reference.MutExclusionRule, (("%H", "%M"), 1, -1), mutex_old_list_dies_when_pass_one_ends),
    (reference.MutExclusionRule, (("%H", "%M"), 1, -1),
     mutex_loop_variables_keep_the_last_position),
    (reference.MutExclusionRule, (("%H", "%M"), 1, -1),
     mutex_entry_dies_with_the_rebound_directives),
    (reference.DelimiterRule, (("%H", "%M"), ":", 1, -1), delimiter_class_rebound_by_a_finaliser),
    (reference.DelimiterRule, (("%H", "%M"), ":", 1, -1),
     delimiter_last_delimiter_lives_to_the_end),
    (reference.LikelyRangeRule, ("%H", (0, 9), 1, -1), likely_old_list_dies_at_the_rebinding),
    (reference.LikelyRangeRule, ("%H", (0, 9), 1, -1), likely_old_ranges_die_at_the_rebinding),
    (reference.PatternRule, (("%H", ":", "%M"), 1, 0, 1, -1),
     pattern_walk_variable_keeps_the_last_possibility),
]

COMPILED = {
    reference.DelimiterRule: rules.CXDelimiterRule,
    reference.LikelyRangeRule: rules.CXLikelyRangeRule,
    reference.PatternRule: rules.CXPatternRule,
    reference.MutExclusionRule: rules.CXMutExclusionRule,
}


def run(cls, args, build):
    """The result, the scores and the log of one application."""
    scene = Scene()
    scene.rule = cls(*args)
    scene.options = Options(None, [(0, 9)] * 8)
    gc.collect()
    gc.disable()
    try:
        scene.options.allowed = build(scene)
        try:
            result = scene.rule.apply(scene.options)
        except Exception as error:  # compared as type and text
            result = (type(error), str(error))
        outcome = (result, [[int(tok.score) for tok in toklist]
                            for toklist in scene.options.allowed])
        del scene.options.allowed
    finally:
        scene.open = False
        rules.CXtoken = CXtoken
        gc.enable()
    return outcome, scene.log


@pytest.mark.parametrize("model, args, build", CASES, ids=[case[2].__name__ for case in CASES])
def test_finalisers_run_where_the_model_runs_them(model, args, build):
    assert run(COMPILED[model], args, build) == run(model, args, build)
