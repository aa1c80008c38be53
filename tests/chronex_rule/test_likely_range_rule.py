"""CXLikelyRangeRule: numeric directives gain `posscore` where every value met
at their position lies in the likely range, `negscore` elsewhere."""

import pytest

import quorlith.chronex_rule as rules

from .support import Options, RecordingToken, options, scores


@pytest.mark.parametrize("numrange, expected", [
    ((0, 59), 1),
    ((59, 59), 1),
    ((0, 60), -1),
    ((-1, 10), -1),
    ((-1, 60), -1),
    ((0.5, 58.5), 1),
])
def test_bounds_are_inclusive(numrange, expected):
    opts = options(["#%S"], numranges=[numrange])
    rules.CXLikelyRangeRule("%S", (0, 59), 1, -1).apply(opts)
    assert scores(opts) == [[expected]]


CASES = [
    # positions, numranges, directives, posscore, negscore, expected scores
    pytest.param(["#%S #%M=2 :", "#%S=3"], [(0, 59), (0, 99)], ("%S", "%M"), 1, -1,
                 [[1, 3, 0], [2]], id="every qualifying possibility of a position"),
    pytest.param(["%S #%M"], [(0, 9)], ("%S",), 1, -1,
                 [[0, 0]], id="text kind or unlisted text is untouched"),
    pytest.param(["#%S #S #% #%M"], [(0, 9)], "%S", 1, -1,
                 [[1, 1, 1, 0]], id="single text directive is a substring test"),
    pytest.param(["#%S", "#%S"], [(0, 9), (0, 9)], ("%S",), 0, 0,
                 [[0], [0]], id="both increments 0"),
    pytest.param(["#%S=1.5"], [(70, 80)], ("%S",), 1, -0.25,
                 [[1.25]], id="float increment"),
    pytest.param([], None, ("%S",), 1, -1, [], id="no positions reads no numranges"),
    pytest.param(["", "#%S"], {1: (0, 9)}, ("%S",), 1, -1,
                 [[], [1]], id="numranges read only where a possibility qualifies"),
]


@pytest.mark.parametrize("positions, numranges, directives, posscore, negscore, expected",
                         CASES)
def test_scores(positions, numranges, directives, posscore, negscore, expected):
    opts = options(positions, numranges)
    rules.CXLikelyRangeRule(directives, (0, 59), posscore, negscore).apply(opts)
    assert scores(opts) == expected


def test_zero_increment_is_still_stored():
    opts = options(["#%S :"], numranges=[(0, 9)], cls=RecordingToken)
    rules.CXLikelyRangeRule("%S", (0, 59)).apply(opts)
    assert [tok.stores for tok in opts.allowed[0]] == [1, 0]


def test_each_application_adds_again():
    opts = options(["#%S", "#%S"], numranges=[(0, 9), (0, 99)])
    rule = rules.CXLikelyRangeRule(("%S",), (0, 59), 2, -1)
    rule.apply(opts)
    rule.apply(opts)
    assert scores(opts) == [[4], [-2]]


class TestFailures:
    def test_one_value_range_reads_the_upper_bound_only_when_needed(self):
        opts = options(["#%S", "#%S", "#%S"], numranges=[(5, 8), (12, 20), (5, 8)])
        with pytest.raises(IndexError):
            rules.CXLikelyRangeRule("%S", (10,), 1, -1).apply(opts)
        assert scores(opts) == [[-1], [0], [0]]

    def test_numranges_shorter_than_allowed(self):
        opts = options(["#%S", "#%S :", "#%S"], numranges=[(0, 9)])
        with pytest.raises(IndexError):
            rules.CXLikelyRangeRule("%S", (0, 59), 1, -1).apply(opts)
        assert scores(opts) == [[1], [0, 0], [0]]

    def test_null_increment_stops_at_the_first_possibility_it_reaches(self):
        opts = options(["#%S", "#%S", "#%S"], numranges=[(0, 9), (0, 99), (0, 9)])
        with pytest.raises(TypeError, match=r"\+="):
            rules.CXLikelyRangeRule("%S", (0, 59), 1, None).apply(opts)
        assert scores(opts) == [[1], [0], [0]]

    def test_values_that_do_not_compare(self):
        opts = options(["#%S", "#%S"], numranges=[(0, 9), ("a", "b")])
        with pytest.raises(TypeError, match=">="):
            rules.CXLikelyRangeRule("%S", (0, 59), 1, -1).apply(opts)
        assert scores(opts) == [[1], [0]]

    def test_kind_is_read_for_every_possibility(self):
        opts = options([":", "#%S"], numranges=[(0, 9), (0, 9)])
        del opts.allowed[0][0].kind
        with pytest.raises(AttributeError, match="kind"):
            rules.CXLikelyRangeRule("%S", (0, 59), 1, -1).apply(opts)
        assert scores(opts) == [[0], [0]]

    @pytest.mark.parametrize("opts", [object(), Options(5)],
                             ids=["no allowed", "allowed without length"])
    def test_before_any_change(self, opts):
        with pytest.raises((AttributeError, TypeError)):
            rules.CXLikelyRangeRule("%S", (0, 59), 1, -1).apply(opts)

    def test_missing_numranges_only_matters_for_qualifying_possibilities(self):
        rule = rules.CXLikelyRangeRule("%S", (0, 59), 1, -1)
        rule.apply(options(["%S #%M"]))
        with pytest.raises(AttributeError, match="numranges"):
            rule.apply(options(["#%S"]))
