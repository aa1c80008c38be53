"""Rules applied while the caller's code rebinds `CXtoken`, empties the lists being walked,
or replaces the values being read."""
from textwrap import dedent

from tests.hostile import Case

# Options and tokens the cases share; each case script starts with it.
SETUP = """
from quorlith import chronex_rule as cr
from quorlith.chronex_token import CXtoken

class Options:
    def __init__(self, allowed, numranges=None):
        self.allowed = allowed
        self.numranges = numranges
"""

CASES = [
    Case("constructor-values-outlive-a-setattr-that-empties-the-mapping", SETUP + dedent("""
        marker = object()

        class Emptying(cr.CXDelimiterRule):
            def __setattr__(self, name, value):
                if name == "posscore":
                    # The call's own keyword mapping, and the one it was copied from.
                    for ref in gc.get_referrers(marker):
                        if isinstance(ref, dict) and "delimiters" in ref:
                            ref.clear()
                super().__setattr__(name, value)

        given = dict(directives=["%H", "%M"], delimiters=[":", "."], posscore=marker)
        rule = Emptying(**given)
        assert given == {}
        assert rule.directives == ["%H", "%M"] and rule.delimiters == [":", "."]
        assert rule.posscore is marker and rule.negscore == 0
    """)),
    Case("token-class-rebound-by-its-own-lookup", SETUP + dedent("""
        class Vanishing(CXtoken):
            @classmethod
            def get_token_with_text(cls, possibilities, text):
                cr.CXtoken = CXtoken  # drops the module's only reference to this class
                return CXtoken.get_token_with_text(possibilities, text)

        cr.CXtoken = Vanishing
        del Vanishing
        hour, colon, minute = CXtoken("%H"), CXtoken(":"), CXtoken("%M")
        cr.CXDelimiterRule(["%H", "%M"], [":"], posscore=2, negscore=-1).apply(
            Options([[hour], [colon], [minute]]))
        assert (hour.score, minute.score) == (2, 2)
    """)),
    Case("positions-emptied-by-a-finaliser-while-scoring", SETUP + dedent("""
        class Reaper:
            def __del__(self):
                allowed.clear()
                for toklist in lists:
                    toklist.clear()

        class Score(int):
            def __iadd__(self, other):
                cycle = [Reaper()]
                cycle.append(cycle)
                del cycle
                gc.collect()  # a collection that any allocation could have started
                return int(self) + other

        toks = [CXtoken("%H", score=Score(0)) for _ in range(3)]
        lists = [[tok] for tok in toks]
        allowed = list(lists)
        cr.CXDelimiterRule(["%H"], [":"], negscore=5).apply(Options(allowed))
        assert [tok.score for tok in toks] == [5, 0, 0]
        assert allowed == [] and lists == [[], [], []]
    """)),
    Case("possibility-setattr-drops-every-other-reference", SETUP + dedent("""
        armed = False

        class Leaving(CXtoken):
            def __setattr__(self, name, value):
                if name == "score" and armed and opts.allowed:
                    opts.allowed = []
                    rule.directives = ()
                super().__setattr__(name, value)

        opts = Options([[Leaving("%H", score=1), Leaving("%I", score=3)], [Leaving("%H")]])
        first, second = opts.allowed[0]
        rule = cr.CXMutExclusionRule(("%H", "%I"), posscore=10, negscore=-10)
        armed = True
        raises(IndexError, rule.apply, opts)  # the entry count was read before the change
        assert (first.score, second.score) == (-9, 3)
    """)),
    Case("comparison-that-empties-the-positions-mid-choice", SETUP + dedent("""
        class Greedy(int):
            def __gt__(self, other):
                for toklist in opts.allowed:
                    toklist.clear()
                opts.allowed = None
                return int(self) > int(other)

        opts = Options([[CXtoken("%H", score=Greedy(1))], [CXtoken("%I", score=Greedy(2))]])
        hour, twelve = opts.allowed[0][0], opts.allowed[1][0]
        rule = cr.CXMutExclusionRule(("%H", "%I"), posscore=1, negscore=-1)
        raises(TypeError, rule.apply, opts)
        assert (hour.score, twelve.score) == (1, 2)
    """)),
    Case("decorator-test-empties-the-sequence-and-the-walk", SETUP + dedent("""
        class Fickle(CXtoken):
            def is_decorator(self):
                rule.sequence = ()
                for toklist in opts.allowed:
                    toklist.clear()
                return True

        opts = Options([[Fickle("%H", score=-5)], [CXtoken(":")], [Fickle("%M", score=-5)]])
        hour = opts.allowed[0][0]
        rule = cr.CXPatternRule(("%H", ":", "%M"), minmatchscore=0, posscore=1, negscore=-1)
        raises(IndexError, rule.apply, opts)
        assert hour.score == -5
    """)),
    Case("range-reads-rebind-the-ranges-and-the-token-class", SETUP + dedent("""
        class Shifting(list):
            def __getitem__(self, index):
                opts.numranges = None
                cr.CXtoken = type("Other", (), {"KIND_NUMBER": "number"})
                return list.__getitem__(self, index)

        tok = CXtoken("%S", kind=CXtoken.KIND_NUMBER)
        opts = Options([[tok]], Shifting([(10, 20)]))
        try:
            raises(TypeError, cr.CXLikelyRangeRule(["%S"], (0, 59), 1, -1).apply, opts)
        finally:
            cr.CXtoken = CXtoken
        assert tok.score == 0
    """)),
]
