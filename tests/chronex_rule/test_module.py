"""The module body, the class shapes, documentation texts, constructors and
argument errors of the four rules."""

import pickle

import pytest

import quorlith.chronex_rule as rules
from quorlith.chronex_token import CXtoken

from .support import options, scores

RULES = ["CXDelimiterRule", "CXLikelyRangeRule", "CXPatternRule", "CXMutExclusionRule"]


def class_doc(*lines):
    return "\n    ".join(lines) + "\n    "


def init_doc(*lines):
    """Top-level lines get eight blanks, `(sub-item)` tuples twelve."""
    out = []
    for line in lines:
        if isinstance(line, tuple):
            out.extend(" " * 12 + sub for sub in line)
        else:
            out.append(" " * 8 + line if line else " " * 8)
    out[0] = out[0].lstrip()
    return "\n".join(out) + "\n        "


SCORE_ENTRIES = (
    ":param posscore: (optional) Increment the score of possibilities",
    ('matching the "Positive reinforcement" condition by this much.', "Defaults to 0."),
    ":param negscore: (optional) Increment the score of possibilities",
    ('matching the "Negative reinforcement" condition by this much.', "Defaults to 0."),
)

CLASS_DOCS = {
    "CXDelimiterRule": class_doc(
        "Delimiter rules mean that if some tokens are separated by a",
        "delimiter, assumptions can be made for what those tokens represent.",
        "CXDelimiterRule objects that are elements in the format_rules",
        "attribute of CXoptions objects are evaluated during parsing.",
    ),
    "CXLikelyRangeRule": class_doc(
        "Likely range rules mean that a numeric directive is most",
        "likely to be present for only a subset of its strictly possible",
        "values.",
        "CXLikelyRangeRule objects that are elements in the format_rules",
        "attribute of CXoptions objects are evaluated during parsing.",
    ),
    "CXPatternRule": class_doc(
        "Pattern rules inform the parser that tokens commonly show",
        "up in the sequence provided. ('%m','/','%d','/',('%y','%Y'))",
        "would be one example of such a sequence.",
        "CXPatternRule objects that are elements in the format_rules",
        "attribute of CXoptions objects are evaluated during parsing.",
    ),
    "CXMutExclusionRule": class_doc(
        "Mutual exclusion rules indicate that a group of directives",
        "probably aren't going to show up in the same date string.",
        "('%H','%I') would be an example of mutually-exclusive directives.",
        "CXMutExclusionRule objects that are elements in the format_rules",
        "attribute of CXoptions objects are evaluated during parsing.",
    ),
}

INIT_DOCS = {
    "CXDelimiterRule": init_doc(
        "Constructs a CXDelimiterRule object.",
        "Positive reinforcement: The scores of specified possibilities that",
        "are adjacent to one or more tokens where any of the specified",
        "delimiters are a possibility are affected.",
        "Negative reinforcement: The scores of specified possibilities that",
        "are not adjacent any tokens where any of the specified delimiters",
        "are a possibility are affected.",
        "Returns the CXDelimiterRule object.",
        "",
        ":param directives: A directive or set of directives that the rule",
        ("applies to, like ('%H','%I','%M','%S').",),
        ":param delimiters: A delimiter or set of delimiters that the rule ",
        ("applies to, like ':'.",),
        *SCORE_ENTRIES,
    ),
    "CXLikelyRangeRule": init_doc(
        "Constructs a CXLikelyRangeRule object.",
        "Positive reinforcement: The scores of specified directives where",
        "the encountered values are all within the likely range are",
        "affected.",
        "Negative reinforcement: The scores of specified directives where",
        "any of the encountered values lie outside the likely range are",
        "affected.",
        "Returns the CXLikelyRangeRule object.",
        "",
        ":param directives: A directive or set of directives that the rule",
        ("applies to, like '%S'.",),
        ":param likelyrange: Min and max range that any values for the",
        (
            "specified directives are likely to be within. Should be indexed -",
            "recommended you use a tuple, like (0, 59). The value at index 0",
            "will be considered the minimum and index 1 the maximum. The",
            "range is inclusive.",
        ),
        *SCORE_ENTRIES,
    ),
    "CXPatternRule": init_doc(
        "Constructs a CXPatternRule object.",
        "Positive reinforcement: The scores of possibilities comprising",
        "a complete sequence as specified are affected. Wildcard tokens",
        "between specified tokens in the sequence do not have their scores",
        "affected.",
        "Negative reinforcement: The scores of directive possibilities",
        "found in the sequence that were not found to be part of any",
        "instance of the sequence are affected. Scores of non-directive",
        "token possibilities are not affected.",
        "Returns the CXPatternRule object.",
        "",
        ":param sequence: A set of token possibilities, like",
        ("('%H',':','%M',':','%S').",),
        ":param maxdistance: (optional) How many wildcard tokens are allowed",
        (
            "to be in between those defined in the sequence. For example,",
            "the sequence ('%H',':','%M') with a maxdistance of 1 would",
            "match %H:%M but not %H.%M. The sequence ('%H','%M') with a",
            "maxdistance of 2 would match both. Defaults to 1.",
        ),
        ":param minmatchscore: (optional) The minimum score a directive",
        (
            "may have to be considered a potential member of the sequence.",
            "(Does not apply to non-directive possibilities - those will",
            "count at any score.) Defaults to 0.",
        ),
        *SCORE_ENTRIES,
    ),
    "CXMutExclusionRule": init_doc(
        "Constructs a CXMutExclusionRule object.",
        "Positive reinforcement: The highest-scoring instance of any of the",
        "specified possibilities is found and the scores for that same",
        "possibility at any token where it's present is affected.",
        "Negative reinforcement: The highest-scoring instance of any of the",
        "specified possibilities is found and the scores for all the other",
        "specified possibilities at any token where they're present are",
        "affected.",
        "Returns the CXMutExclusionRule object.",
        "",
        ":param directives: A set of directives that the rule applies to,",
        ("like ('%H','%I').",),
        *SCORE_ENTRIES,
    ),
}

APPLY_DOC = (
    "Applies the rule to the provided CXoptions object by affecting token possibility scores."
)


class TestModule:
    def test_namespace_holds_token_class_then_rules_in_order(self):
        names = [name for name in vars(rules) if not name.startswith("__")]
        assert names == ["CXtoken", *RULES]
        assert rules.CXtoken is CXtoken

    def test_documentation(self):
        assert rules.__doc__ == "Contains CXrule classes for Chronex package."


@pytest.mark.parametrize("name", RULES)
class TestClassShape:
    def test_plain_class_of_this_module(self, name):
        cls = getattr(rules, name)
        assert type(cls) is type
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "quorlith.chronex_rule"
        assert cls.__qualname__ == cls.__name__ == name
        own = [key for key in vars(cls) if key not in ("__dict__", "__weakref__")]
        assert own == ["__module__", "__doc__", "__init__", "apply"]

    def test_documentation_texts(self, name):
        cls = getattr(rules, name)
        assert cls.__doc__ == CLASS_DOCS[name]
        assert cls.__init__.__doc__ == INIT_DOCS[name]
        assert cls.apply.__doc__ == APPLY_DOC

    def test_operations_look_like_functions(self, name):
        cls = getattr(rules, name)
        for op_name in ("__init__", "apply"):
            op = vars(cls)[op_name]
            assert op.__name__ == op_name
            assert op.__qualname__ == f"{name}.{op_name}"
            assert op.__module__ == "quorlith.chronex_rule"
            assert op.__globals__ is vars(rules)
        assert cls.apply.__code__.co_varnames[:2] == ("self", "options")
        assert cls.apply.__code__.co_argcount == 2

    def test_operations_pickle_by_name(self, name):
        cls = getattr(rules, name)
        assert pickle.loads(pickle.dumps(cls.apply)) is cls.apply
        assert pickle.loads(pickle.dumps(cls)) is cls


CONSTRUCTION = [
    # class, arguments, expected attributes in order
    ("CXDelimiterRule", (("%H",), ":"), {},
     {"posscore": 0, "negscore": 0, "directives": ("%H",), "delimiters": ":"}),
    ("CXDelimiterRule", ("%H", ":", 2, -3), {},
     {"posscore": 2, "negscore": -3, "directives": "%H", "delimiters": ":"}),
    ("CXLikelyRangeRule", (), {"likelyrange": (0, 59), "negscore": -1, "directives": "%S"},
     {"posscore": 0, "negscore": -1, "directives": "%S", "likelyrange": (0, 59)}),
    ("CXPatternRule", (("%H", ":"),), {},
     {"posscore": 0, "negscore": 0, "sequence": ("%H", ":"), "maxdistance": 1,
      "minmatchscore": 0}),
    ("CXPatternRule", ("s", 3), {"negscore": None, "minmatchscore": "m", "posscore": 1.5},
     {"posscore": 1.5, "negscore": None, "sequence": "s", "maxdistance": 3,
      "minmatchscore": "m"}),
    ("CXMutExclusionRule", (("%H", "%I"),), {},
     {"posscore": 0, "negscore": 0, "directives": ("%H", "%I")}),
    ("CXMutExclusionRule", (), {"negscore": 7, "directives": 42},
     {"posscore": 0, "negscore": 7, "directives": 42}),
]


class TestConstructor:
    @pytest.mark.parametrize("name, args, kwargs, expected", CONSTRUCTION)
    def test_attributes_in_order(self, name, args, kwargs, expected):
        rule = getattr(rules, name)(*args, **kwargs)
        assert list(vars(rule).items()) == list(expected.items())

    def test_values_are_shared_not_copied(self):
        directives = ["%H"]
        rule = rules.CXMutExclusionRule(directives)
        assert rule.directives is directives

    @pytest.mark.parametrize("name, defaults", [
        ("CXDelimiterRule", (0, 0)),
        ("CXLikelyRangeRule", (0, 0)),
        ("CXPatternRule", (1, 0, 0, 0)),
        ("CXMutExclusionRule", (0, 0)),
    ])
    def test_defaults(self, name, defaults):
        assert getattr(rules, name).__init__.__defaults__ == defaults

    def test_rule_takes_further_attributes(self):
        rule = rules.CXPatternRule(("%H",))
        rule.note = "kept"
        assert rule.note == "kept"


# Rules that change the scores of `["#%H=5", ":", "#%H=5"]` when applied.
APPLIED_RULES = {
    "CXDelimiterRule": lambda: rules.CXDelimiterRule("%H", ":", posscore=1),
    "CXLikelyRangeRule": lambda: rules.CXLikelyRangeRule("%H", (0, 9), 1, 1),
    "CXPatternRule": lambda: rules.CXPatternRule(("%H", ":"), posscore=1),
    "CXMutExclusionRule": lambda: rules.CXMutExclusionRule(("%H",), posscore=1),
}
OPTS = object()  # stands for the options object in the tables

ARGUMENT_ERRORS = [
    ("CXDelimiterRule", ("%H",), {}, "__init__() takes at least 3 positional arguments (2 given)"),
    ("CXDelimiterRule", (1, 2, 3, 4, 5), {},
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("CXDelimiterRule", (), {"delimiters": ":"},
     "__init__() takes at least 3 positional arguments (1 given)"),
    ("CXLikelyRangeRule", ("%S",), {"posscore": 1},
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("CXLikelyRangeRule", ("%S", (0, 59)), {"range": 1},
     "__init__() got an unexpected keyword argument 'range'"),
    ("CXPatternRule", (), {}, "__init__() takes at least 2 positional arguments (1 given)"),
    ("CXPatternRule", (1, 2, 3, 4, 5, 6), {},
     "__init__() takes at most 6 positional arguments (7 given)"),
    ("CXPatternRule", ("s", 1), {"maxdistance": 2},
     "__init__() got multiple values for keyword argument 'maxdistance'"),
    ("CXMutExclusionRule", (), {"posscore": 1},
     "__init__() takes at least 2 positional arguments (1 given)"),
    ("CXMutExclusionRule", (1, 2, 3, 4), {},
     "__init__() takes at most 4 positional arguments (5 given)"),
    ("CXMutExclusionRule", ("%H",), {1: 2}, "__init__() keywords must be strings"),
    ("CXMutExclusionRule", ("%H",), {"directives": 2},
     "__init__() got multiple values for keyword argument 'directives'"),
]


class TestArgumentErrors:
    @pytest.mark.parametrize("name, args, kwargs, message", ARGUMENT_ERRORS)
    def test_constructor(self, name, args, kwargs, message):
        with pytest.raises(TypeError) as caught:
            getattr(rules, name)(*args, **kwargs)
        assert str(caught.value) == message

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "apply() takes exactly 2 positional arguments (1 given)"),
        ((OPTS, OPTS), {}, "apply() takes exactly 2 positional arguments (3 given)"),
        ((), {"opts": OPTS}, "apply() takes exactly 2 positional arguments (1 given)"),
        ((OPTS,), {"options": OPTS},
         "apply() got multiple values for keyword argument 'options'"),
        ((OPTS,), {"other": 1}, "apply() got an unexpected keyword argument 'other'"),
    ])
    @pytest.mark.parametrize("name", RULES)
    def test_apply_changes_no_score(self, name, args, kwargs, message):
        opts = options(["#%H=5", ":", "#%H=5"], numranges=[(0, 1)] * 3)
        args = [opts if arg is OPTS else arg for arg in args]
        kwargs = {key: opts if value is OPTS else value for key, value in kwargs.items()}
        rule = APPLIED_RULES[name]()
        with pytest.raises(TypeError) as caught:
            rule.apply(*args, **kwargs)
        assert str(caught.value) == message
        assert scores(opts) == [[5], [0], [5]]
        rule.apply(opts)
        assert scores(opts) != [[5], [0], [5]]

    def test_apply_through_the_class_and_by_name(self):
        opts = options(["%H=1", ":", "%M"])
        rule = rules.CXPatternRule(("%H", ":", "%M"), posscore=2)
        assert rules.CXPatternRule.apply(rule, options=opts) is None
        assert scores(opts) == [[3], [2], [2]]

    def test_failure_names_the_operation_in_the_traceback(self):
        with pytest.raises(AttributeError) as caught:
            rules.CXPatternRule(("%H",)).apply(object())
        entries = [entry.name for entry in caught.traceback]
        assert entries[-1] == "quorlith.chronex_rule.CXPatternRule.apply"


class TestTokenClassLookup:
    """`CXtoken` is looked up in the module namespace at every use."""

    def test_rebound_class_is_used(self, monkeypatch):
        seen = []

        class Recorder:
            KIND_NUMBER = CXtoken.KIND_NUMBER

            @staticmethod
            def get_token_with_text(toklist, text):
                seen.append(text)
                return None

        monkeypatch.setattr(rules, "CXtoken", Recorder)
        opts = options(["%H", ":", "%M"])
        rules.CXDelimiterRule(("%H", "%M"), ":/", negscore=-1).apply(opts)
        assert seen == [":"] * 3 + ["/"] * 3
        assert scores(opts) == [[-1], [0], [-1]]

    def test_rebound_kind_changes_what_qualifies(self, monkeypatch):
        class Words:
            KIND_NUMBER = CXtoken.KIND_TEXT

        monkeypatch.setattr(rules, "CXtoken", Words)
        opts = options(["%S #%S"], numranges=[(0, 10)])
        rules.CXLikelyRangeRule("%S", (0, 59), posscore=1).apply(opts)
        assert scores(opts) == [[1, 0]]

    def test_removed_class_is_a_name_error(self, monkeypatch):
        monkeypatch.delattr(rules, "CXtoken")
        opts = options(["#%S"], numranges=[(0, 10)])
        with pytest.raises(NameError, match="^name 'CXtoken' is not defined$"):
            rules.CXLikelyRangeRule("%S", (0, 59), posscore=1).apply(opts)

    def test_class_without_number_kind(self, monkeypatch):
        monkeypatch.setattr(rules, "CXtoken", object)
        opts = options(["#%S"], numranges=[(0, 10)])
        with pytest.raises(AttributeError, match="KIND_NUMBER"):
            rules.CXLikelyRangeRule("%S", (0, 59), posscore=1).apply(opts)
