"""CXMutExclusionRule: the entry holding the highest-scoring possibility wins;
its possibilities gain `posscore`, those of every other entry `negscore`."""

import pytest

import quorlith.chronex_rule as rules

from .support import Options, RecordingToken, options, scores

HI = ("%H", "%I")

CASES = [
    # positions, directives, expected (posscore 1, negscore -1)
    pytest.param(["%H=3", "%H=1", "%I=2"], HI, [[4], [2], [1]], id="entry 0 wins"),
    pytest.param(["%H=1", "%I=5", "%I=5"], HI, [[0], [6], [6]], id="entry 1 wins"),
    pytest.param(["%I=2", "%H=2"], HI, [[1], [3]], id="tie goes to the lower index"),
    pytest.param(["%H=2 %M", "%I=1"], ("%H", "%I", "%M"), [[3, -1], [0]],
                 id="every other entry loses"),
    pytest.param(["%H=1 %I", "%k=4", "%l"], (("%H", "%k"), ("%I", "%l")),
                 [[2, -1], [5], [-1]], id="group entries share the outcome"),
    pytest.param(["%H=5", "%=1", "H=2"], "%H", [[5], [0], [3]],
                 id="plain text is indexed character by character"),
    pytest.param(["%M=1 :"], HI, [[1, 0]], id="nothing in any entry"),
    pytest.param(["%H=1"], (), [[1]], id="no entries"),
    pytest.param([], HI, [], id="no positions"),
    pytest.param(["", ""], 5, [[], []], id="no possibilities, directives never read"),
]


@pytest.mark.parametrize("positions, directives, expected", CASES)
def test_scores(positions, directives, expected):
    opts = options(positions)
    rules.CXMutExclusionRule(directives, 1, -1).apply(opts)
    assert scores(opts) == expected


def test_possibility_in_two_entries_gets_both_increments_in_entry_order():
    # Text scores record the order of the increments.
    opts = options(["%H='b'", "%M='a'"])
    rules.CXMutExclusionRule(("%H", ("%H", "%M")), "P", "N").apply(opts)
    assert scores(opts) == [["bPN"], ["aN"]]


def test_zero_increments_are_still_added_and_stored():
    opts = options(["%H=2", "%I=1", "%M"], cls=RecordingToken)
    rules.CXMutExclusionRule(HI).apply(opts)
    assert scores(opts) == [[2], [1], [0]]
    assert [toklist[0].stores for toklist in opts.allowed] == [1, 1, 0]


def test_second_application_chooses_on_changed_scores():
    opts = options(["%H=2", "%I=1"])
    rule = rules.CXMutExclusionRule(HI, posscore=-1, negscore=2)
    rule.apply(opts)
    assert scores(opts) == [[1], [3]]
    rule.apply(opts)
    assert scores(opts) == [[3], [2]]


class TestFailures:
    def test_null_increment_stops_after_earlier_increments(self):
        opts = options(["%H=3", "%I", "%H"])
        with pytest.raises(TypeError, match=r"\+="):
            rules.CXMutExclusionRule(HI, 1, None).apply(opts)
        assert scores(opts) == [[4], [0], [0]]

    @pytest.mark.parametrize("directives, opts, error", [
        (HI, object(), AttributeError),
        (HI, Options([5]), TypeError),
        (HI, options(["%H=1", "%I='x'"]), TypeError),
        (5, options(["%H=1"]), TypeError),
        ((5,), options(["%H=1"]), TypeError),
        ({"%H", "%I"}, options(["%H=1"]), TypeError),
    ], ids=["no allowed", "position not iterable", "scores do not compare",
            "directives without length", "entry without containment",
            "directives without indexing"])
    def test_choosing_changes_nothing(self, directives, opts, error):
        with pytest.raises(error):
            rules.CXMutExclusionRule(directives, 1, -1).apply(opts)
        if isinstance(getattr(opts, "allowed", None), list) and opts.allowed != [5]:
            assert scores(opts) in ([[1]], [[1], ["x"]])
