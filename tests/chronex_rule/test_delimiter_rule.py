"""CXDelimiterRule: listed directives next to a delimiter position gain
`posscore`, those at every other position `negscore`."""

import pytest

import quorlith.chronex_rule as rules
from .support import FrozenToken, Options, SameText, options, scores

TIME = ("%H", "%I", "%M", "%S")

CASES = [
    # positions, directives, delimiters, posscore, negscore, expected scores
    pytest.param(["%H", ": %I", "%M", ":", "%S"], TIME, ":", 1, -1,
                 [[1], [0, -1], [1], [0], [1]], id="two delimiters share one neighbour"),
    pytest.param([":", "%H", "%M", "%S", ":"], TIME, ":", 1, -1,
                 [[0], [1], [-1], [1], [0]], id="delimiters at both ends"),
    pytest.param([": %H"], TIME, ":", 1, -1, [[0, -1]], id="single position"),
    pytest.param(["%H", ":", "%M", "%S"], TIME, ":", 0, -1,
                 [[0], [0], [0], [-1]], id="posscore 0 leaves adjacent alone"),
    pytest.param(["%H", ":", "%M", "%S"], TIME, ":", 0, 0,
                 [[0], [0], [0], [0]], id="both 0"),
    pytest.param(["%H", ":", "%M"], TIME, "", 1, -1,
                 [[-1], [0], [-1]], id="no delimiters"),
    pytest.param(["%H", ":", "%M"], TIME, (), 1, -1,
                 [[-1], [0], [-1]], id="empty group of delimiters"),
    pytest.param(["%H", ":", "%M"], TIME, [":"], 1, -1,
                 [[1], [0], [1]], id="group holding the delimiter"),
    pytest.param(["%d", "-", "%m", "/", "%y", "%d"], ("%d", "%m", "%y"), "-/", 1, -1,
                 [[1], [0], [1], [0], [1], [-1]], id="text of two delimiters"),
    pytest.param(["%d", "-/", "%m"], ("%d", "%m"), "-/", 1, -1,
                 [[-1], [0], [-1]], id="text delimiters are one character each"),
    pytest.param(["%H H % %M", ":"], "%H", ":", 1, -1,
                 [[1, 1, 1, 0], [0]], id="single text directive is a substring test"),
    pytest.param(["%H H % %M", ":"], ("%H",), ":", 1, -1,
                 [[1, 0, 0, 0], [0]], id="group directive is a membership test"),
    pytest.param(["%H", ":", ":", "%M"], TIME, ":", 1, -1,
                 [[1], [0], [0], [1]], id="neighbouring delimiters mark each other"),
    pytest.param(["%H=2 %H=3", ":", "%M"], TIME, ":", 1.5, -1,
                 [[3.5, 4.5], [0], [1.5]], id="every listed possibility of a position"),
    pytest.param([], TIME, ":", 1, -1, [], id="no positions"),
]


@pytest.mark.parametrize("positions, directives, delimiters, posscore, negscore, expected",
                         CASES)
def test_scores(positions, directives, delimiters, posscore, negscore, expected):
    opts = options(positions)
    rule = rules.CXDelimiterRule(directives, delimiters, posscore, negscore)
    assert rule.apply(opts) is None
    assert scores(opts) == expected


def test_each_application_adds_again():
    opts = options(["%H", ":", "%M", "%S"])
    rule = rules.CXDelimiterRule(TIME, ":", 2, -1)
    rule.apply(opts)
    rule.apply(opts)
    assert scores(opts) == [[4], [0], [4], [-2]]


def test_equal_possibility_list_counts_as_adjacent():
    """Adjacency is decided by list equality, so a far position whose list
    equals a marked one is treated as adjacent too."""

    opts = options(["%H", ":", "%M", "%S", "%H"], cls=SameText)
    rules.CXDelimiterRule(TIME, ":", 1, -1).apply(opts)
    assert scores(opts) == [[1], [0], [1], [-1], [1]]


def test_attributes_are_read_at_application():
    opts = options(["%H", ":", "%M"])
    rule = rules.CXDelimiterRule(TIME, ":", 1)
    rule.posscore = 5
    rule.apply(opts)
    assert scores(opts) == [[5], [0], [5]]


class TestFailures:
    @pytest.mark.parametrize("rule, opts, error", [
        (rules.CXDelimiterRule(TIME, 5, 1, 1), options(["%H"]), TypeError),
        (rules.CXDelimiterRule(TIME, "", 1, 1), object(), AttributeError),
        (rules.CXDelimiterRule(TIME, ":", 1, 1), object(), AttributeError),
        (rules.CXDelimiterRule(TIME, ":", 1, 1), Options(iter([])), TypeError),
    ], ids=["delimiters not iterable", "no allowed, no delimiters", "no allowed",
            "allowed without length"])
    def test_before_any_change(self, rule, opts, error):
        with pytest.raises(error):
            rule.apply(opts)
        if isinstance(getattr(opts, "allowed", None), list):
            assert scores(opts) == [[0]]

    def test_lookup_error_passes_before_any_change(self, monkeypatch):
        class Broken:
            @staticmethod
            def get_token_with_text(toklist, text):
                raise LookupError("no lookup")

        monkeypatch.setattr(rules, "CXtoken", Broken)
        opts = options(["%H", ":"])
        with pytest.raises(LookupError, match="no lookup"):
            rules.CXDelimiterRule(TIME, ":", 1, 1).apply(opts)
        assert scores(opts) == [[0], [0]]

    def test_score_that_does_not_add_stops_part_way(self):
        opts = options(["%H %M", ":", "%M=None %S", "%S"])
        with pytest.raises(TypeError, match=r"\+="):
            rules.CXDelimiterRule(TIME, ":", 1, -1).apply(opts)
        assert scores(opts) == [[1, 1], [0], [None, 0], [0]]

    def test_score_that_cannot_be_stored_stops_part_way(self):
        opts = options(["%H", ":", "%M", "%S"])
        opts.allowed[2] = [FrozenToken("%M")]
        with pytest.raises(RuntimeError, match="frozen"):
            rules.CXDelimiterRule(TIME, ":", 1, -1).apply(opts)
        assert scores(opts) == [[1], [0], [0], [0]]

    def test_directives_without_containment(self):
        rule = rules.CXDelimiterRule(5, ":", 1, 0)
        rule.apply(options(["", ":", ""]))  # no possibility is ever tested
        with pytest.raises(TypeError, match="not iterable"):
            rule.apply(options(["%H", ":"]))
