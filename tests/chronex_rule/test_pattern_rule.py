"""CXPatternRule: possibilities of complete instances of the sequence gain
`posscore` (once per time they stand in an instance list), directives the
sequence names that belong to no instance gain `negscore`."""

import pytest

import quorlith.chronex_rule as rules

from .support import FrozenToken, Options, SameText, options, scores

HM = ("%H", ":", "%M")


class IndexedOnly:
    """A sequence with integer indexing but no length."""

    def __getitem__(self, index):
        return HM[index]

CASES = [
    # positions, sequence, maxdistance, minmatchscore, expected (posscore 1, negscore -1)
    pytest.param(["%H", ":", "%M"], HM, 1, 0, [[1], [1], [1]], id="one instance"),
    pytest.param(["%H", ".", "%M"], HM, 1, 0, [[-1], [0], [-1]], id="wrong delimiter"),
    pytest.param(["%H", ".", "%M"], ("%H", "%M"), 2, 0, [[1], [0], [1]],
                 id="wildcard within maxdistance"),
    pytest.param(["%H", ".", ".", "%M"], ("%H", "%M"), 2, 0, [[-1], [0], [0], [-1]],
                 id="wildcards beyond maxdistance"),
    pytest.param(["%H", ".", "%H", "%M"], ("%H", "%M"), 1, 0, [[-1], [0], [1], [1]],
                 id="dropped instance position tried as a first element"),
    pytest.param(["%H=1", ":=-5", "%M=1"], HM, 1, 1, [[2], [-4], [2]],
                 id="score equal to minmatchscore matches, literal at any score"),
    pytest.param(["%H=1", ":", "%M=0", "%M=1"], HM, 2, 1, [[2], [1], [-1], [2]],
                 id="low directive does not match, walk waits at its element"),
    pytest.param(["%H=1", ":", "%M=0", "%M=1"], HM, 1, 1, [[0], [0], [-1], [0]],
                 id="waiting too long drops the instance"),
    pytest.param(["%d", "/", "%y %Y"], ("%d", "/", ("%y", "%Y")), 1, 0,
                 [[1], [1], [1, 1]], id="group element takes both alternatives"),
    pytest.param(["%H", "%M", "%H", "%M"], ("%H", "%M"), 1, 0, [[2], [2], [1], [1]],
                 id="chained instance counts the first twice"),
    pytest.param(["%H", "%M", ".", "%H", "%M"], ("%H", "%M"), 1, 0,
                 [[1], [1], [0], [1], [1]], id="instances apart are counted once"),
    pytest.param(["%S", "%S", "%S"], ("%S",), 1, 0, [[3], [2], [1]],
                 id="one element chained n times"),
    pytest.param(["%S", "%S", "%S"], ("%S",), 0, 0, [[1], [1], [1]],
                 id="one element, maxdistance 0"),
    pytest.param(["%H", "%M"], ("%H", "%M"), 0, 0, [[-1], [-1]],
                 id="maxdistance 0 never completes two elements"),
    pytest.param(["%H", ":"], HM, 1, 0, [[-1], [0]], id="incomplete instance at the end"),
    pytest.param(["%H"], ("%H", ":", ("%H", "%M")), 1, 0, [[-2]],
                 id="unmatched directive in two elements"),
    pytest.param(["%H %I", ":", "%M"], HM, 1, 0, [[1, 0], [1], [1]],
                 id="directive the sequence does not name"),
    pytest.param(["H", ":", "%M"], ("%H", ":", "%M"), 1, 0, [[1], [1], [1]],
                 id="literal text is a substring of the element"),
    pytest.param([], HM, 1, 0, [], id="no positions"),
    pytest.param(["", "", ""], HM, 1, 0, [[], [], []], id="positions without possibilities"),
]


@pytest.mark.parametrize("positions, sequence, maxdistance, minmatchscore, expected", CASES)
def test_scores(positions, sequence, maxdistance, minmatchscore, expected):
    opts = options(positions)
    rules.CXPatternRule(sequence, maxdistance, minmatchscore, 1, -1).apply(opts)
    assert scores(opts) == expected


@pytest.mark.parametrize("posscore, negscore, expected", [
    (0, -1, [[0], [0], [-1]]),
    (2, 0, [[2], [2], [0]]),
    (0, 0, [[0], [0], [0]]),
    (None, None, [[0], [0], [0]]),
])
def test_false_increment_skips_its_phase(posscore, negscore, expected):
    opts = options(["%H", "%M", "%H"])
    rules.CXPatternRule(("%H", "%M"), posscore=posscore, negscore=negscore).apply(opts)
    assert scores(opts) == expected


def test_second_application_sees_raised_scores():
    opts = options(["%H=0", ":", "%M=1"])
    rule = rules.CXPatternRule(HM, minmatchscore=1, posscore=1, negscore=1)
    rule.apply(opts)
    assert scores(opts) == [[1], [0], [2]]
    rule.apply(opts)
    assert scores(opts) == [[2], [1], [3]]


def test_membership_uses_equality():
    """A possibility equal to one of an instance is spared the penalty."""
    opts = options(["%H", ":", "%M", "%M"], cls=SameText)
    rules.CXPatternRule(HM, posscore=1, negscore=-1).apply(opts)
    assert scores(opts) == [[1], [1], [1], [0]]


class TestFailures:
    @pytest.mark.parametrize("rule, opts, error", [
        (rules.CXPatternRule(HM, posscore=1, negscore=-1), object(), AttributeError),
        (rules.CXPatternRule(HM, posscore=1, negscore=-1), Options([5]), TypeError),
        (rules.CXPatternRule(HM, "x", 0, 1, -1), options(["%H", ":", "%M"]), TypeError),
        (rules.CXPatternRule(HM, 1, "x", 1, -1), options(["%H", ":", "%M"]), TypeError),
        (rules.CXPatternRule(5, 1, 0, 1, -1), options(["%H", ":", "%M"]), TypeError),
        (rules.CXPatternRule((), 1, 0, 1, -1), options(["%H", ":", "%M"]), IndexError),
        (rules.CXPatternRule((), 1, 0, 0, 0), options(["%H", ":", "%M"]), IndexError),
        (rules.CXPatternRule((5,), 1, 0, 1, -1), options(["%H", ":", "%M"]), TypeError),
        (rules.CXPatternRule(IndexedOnly(), 1, 0, 1, -1), options(["%H", ":"]), TypeError),
    ], ids=["no allowed", "position not iterable", "maxdistance", "minmatchscore",
            "sequence not indexable", "empty sequence", "empty sequence, no increments",
            "element without containment", "sequence without length"])
    def test_walk_changes_nothing(self, rule, opts, error):
        with pytest.raises(error):
            rule.apply(opts)
        if isinstance(getattr(opts, "allowed", None), list) and opts.allowed != [5]:
            assert all(score == 0 for row in scores(opts) for score in row)

    def test_empty_sequence_is_quiet_when_nothing_is_eligible(self):
        opts = options(["%H=-1", "%M=-1"])
        rules.CXPatternRule((), posscore=1, negscore=-1).apply(opts)
        assert scores(opts) == [[-1], [-1]]

    def test_positive_phase_error_keeps_earlier_increments_and_skips_the_rest(self):
        opts = options(["%H", ":", "%M", ".", "%H"])
        opts.allowed[2] = [FrozenToken("%M")]
        with pytest.raises(RuntimeError, match="frozen"):
            rules.CXPatternRule(HM, posscore=1, negscore=-1).apply(opts)
        assert scores(opts) == [[1], [1], [0], [0], [0]]

    def test_negative_phase_error_keeps_every_earlier_increment(self):
        opts = options(["%H", ":", "%M", "%H", "%S"])
        opts.allowed[4] = [FrozenToken("%M")]
        with pytest.raises(RuntimeError, match="frozen"):
            rules.CXPatternRule(HM, posscore=1, negscore=-1).apply(opts)
        assert scores(opts) == [[1], [1], [1], [-1], [0]]
