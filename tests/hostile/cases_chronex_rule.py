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
    Case("positions-emptied-by-a-decorator-test-while-walked-by-position", SETUP + dedent("""
        class Clearing(CXtoken):
            def is_decorator(self):
                for toklist in lists:
                    toklist.clear()
                allowed.clear()
                return False

        hour, minute, second = Clearing("%H", score=-1), CXtoken("%M", score=-1), CXtoken("%S")
        lists = [[hour, minute], [second]]
        allowed = list(lists)
        del hour, minute, second
        keep = [tok for toklist in lists for tok in toklist]
        cr.CXPatternRule(("%H", ":", "%M"), posscore=1, negscore=-2).apply(Options(allowed))
        assert [tok.score for tok in keep] == [-1, -1, 0]
        assert allowed == [] and lists == [[], []]
    """)),
    Case("finaliser-of-a-possibility-dropped-mid-walk-changes-the-directives", SETUP + dedent("""
        class Leaving(CXtoken):
            @property
            def text(self):
                if self in toklist:
                    toklist.remove(self)
                return self.__dict__["_text"]

            @text.setter
            def text(self, value):
                self.__dict__["_text"] = value

            def __del__(self):
                rule.directives = ("%M",)

        rule = cr.CXDelimiterRule(("%H",), [], 0, -1)
        toklist = [Leaving("%H"), CXtoken("%H"), CXtoken("%M")]
        second, third = toklist[1:]
        rule.apply(Options([toklist]))
        # The dropped possibility's finaliser runs before the next one is tested.
        assert (second.score, third.score) == (0, -1)
        assert rule.directives == ("%M",)
    """)),
    Case("class-gains-a-score-property-mid-application", SETUP + dedent("""
        stored = []

        class Plain(CXtoken):
            pass

        class Trigger(int):
            def __add__(self, other):
                Plain.score = property(lambda tok: 40, lambda tok, value: stored.append(value))
                return int(self) + other

        first = Plain("%S", kind=CXtoken.KIND_NUMBER, score=Trigger(0))
        second = Plain("%S", kind=CXtoken.KIND_NUMBER)
        opts = Options([[first, second]], [(0, 9)])
        cr.CXLikelyRangeRule(("%S",), (0, 59), 1, -1).apply(opts)
        assert stored == [1, 41]
        assert vars(second)["score"] == 0
    """)),
    Case("instance-dictionary-and-class-replaced-mid-application", SETUP + dedent("""
        class Other(CXtoken):
            @property
            def score(self):
                return 100

            @score.setter
            def score(self, value):
                self.__dict__["seen"] = value

        class Weird:
            pass

        class Shifting(int):
            def __add__(self, other):
                second.__dict__[Weird()] = 1
                third.__class__ = Other
                return int(self) + other

        first = CXtoken("%H", score=Shifting(0))
        second, third, fourth = CXtoken("%H", score=5), CXtoken("%H"), CXtoken("%H")
        opts = Options([[first, second, third, fourth]])
        cr.CXMutExclusionRule(("%H",), 1, -1).apply(opts)
        assert (first.score, second.score, fourth.score) == (1, 6, 1)
        assert vars(third)["score"] == 0 and vars(third)["seen"] == 101
    """)),
    Case("collections-at-every-allocation-empty-the-positions", SETUP + dedent("""
        class Reaper:
            def __del__(self):
                for toklist in lists:
                    toklist.clear()
                allowed.clear()
                arm()

        def arm():
            cycle = [Reaper()]
            cycle.append(cycle)

        rules = [
            cr.CXDelimiterRule(("%H", "%M"), ":", 1, -1),
            cr.CXLikelyRangeRule(("%H", "%M"), (0, 59), 1, -1),
            cr.CXPatternRule(("%H", ":", "%M"), 1, 0, 1, -1),
            cr.CXMutExclusionRule(("%H", "%M"), 1, -1),
        ]
        gc.set_threshold(1)
        for rule in rules:
            for _ in range(20):
                lists = [[CXtoken(t, CXtoken.KIND_NUMBER) for t in position.split()]
                         for position in ["%H %M", ":", "%M %S", "%H", ":", "%M"] * 3]
                allowed = list(lists)
                keep = [tok for toklist in lists for tok in toklist]
                arm()
                rule.apply(Options(allowed, [(0, 9)] * len(allowed)))
                assert all(type(tok.score) is int for tok in keep)
        gc.set_threshold(700)
    """)),
    Case("decorator-test-replaced-on-an-instance-or-on-the-class-mid-walk", SETUP + dedent("""
        def walk(meddle):
            class Plain(CXtoken):
                pass

            class Meddling(int):
                def __add__(self, other):
                    meddle(Plain, toks)
                    return int(self) + other

            toks = [Plain("%H", score=Meddling(0)), Plain("%M"), Plain("%S"), Plain("%S")]
            opts = Options([[tok] for tok in toks])
            cr.CXPatternRule(("%Y", "%H", "%M", "%S"), posscore=1, negscore=-1).apply(opts)
            return [tok.score for tok in toks]

        def on_instance(cls, toks):
            toks[1].is_decorator = lambda: True

        def on_class(cls, toks):
            cls.is_decorator = lambda tok: tok is toks[3]

        assert walk(on_instance) == [-1, 0, -1, -1]
        assert walk(on_class) == [-1, -1, -1, 0]
    """)),
    Case("increment-read-changes-the-possibility-between-its-score-read-and-store", SETUP + dedent("""
        class Other(CXtoken):
            pass

        class Changing(cr.CXLikelyRangeRule):
            @property
            def posscore(self):
                vars(first)  # a dictionary now holds its attributes
                second.__class__ = Other
                return 1

            @posscore.setter
            def posscore(self, value):
                pass

        first, second = CXtoken("%S", CXtoken.KIND_NUMBER), CXtoken("%S", CXtoken.KIND_NUMBER)
        opts = Options([[first, second]], [(0, 9)])
        Changing(("%S",), (0, 59), negscore=-1).apply(opts)
        assert (first.score, second.score) == (1, 1)
        assert type(second) is Other and vars(first)["score"] == 1
    """)),
    Case("class-namespace-key-eq-meddles-during-a-lookup-the-rule-counts-quiet", SETUP + dedent("""
        # A key of the token class's namespace that hashes like a name the rule
        # looks up on the class runs its __eq__ on a method-cache miss, once.
        # Whatever it changes, the next read must see, as the plain-Python rule's
        # next read does.
        class Key(str):
            meddle = None
            def __hash__(self):
                return hash(self.hashed)
            def __eq__(self, other):
                meddle, Key.meddle = Key.meddle, None
                if meddle is not None:
                    meddle()
                return False

        def run(hashed, meddle, token_class_bound=False):
            key = Key("shadow")
            key.hashed = hashed
            Tok = type("Tok", (CXtoken,), {key: 0})
            global opts, toks
            toks = [Tok("%H", CXtoken.KIND_NUMBER) for _ in range(3)]
            opts = Options([toks[:2], toks[2:]], [(0, 9), (0, 9)])
            Tok.fresh = 1  # a new version: the next lookups miss the method cache
            Key.meddle = lambda: meddle(Tok)
            if token_class_bound:
                cr.CXtoken = Tok
            try:
                cr.CXLikelyRangeRule(("%H",), (0, 23), posscore=1, negscore=-1).apply(opts)
                outcome = None
            except IndexError:
                outcome = IndexError
            finally:
                cr.CXtoken = CXtoken
            assert Key.meddle is None, "the key was never compared"
            return outcome, [tok.score for tok in toks]

        def empty_positions(Tok):
            opts.allowed = []

        def numbers_become_texts(Tok):
            Tok.kind = property(lambda self: CXtoken.KIND_TEXT)

        # The first tok.kind, then CXtoken.KIND_NUMBER, empties the positions: the
        # first position's list is being walked, the second is gone.
        assert run("kind", empty_positions) == (IndexError, [1, 1, 0])
        assert run("KIND_NUMBER", empty_positions, True) == (IndexError, [1, 1, 0])
        # The first tok.text makes every later token's kind a text.
        assert run("text", numbers_become_texts) == (None, [1, 0, 0])
    """)),
    Case("token-class-method-made-but-never-initialised", SETUP + dedent("""
        # The class method wraps nothing: reading it raises, as the rule's own
        # read of CXtoken.get_token_with_text must.
        class Tok(CXtoken):
            pass

        Tok.get_token_with_text = classmethod.__new__(classmethod)
        expected = raises(RuntimeError, getattr, Tok, "get_token_with_text")
        cr.CXtoken = Tok
        try:
            error = raises(RuntimeError, cr.CXDelimiterRule(["%H"], [":"]).apply,
                           Options([[Tok("%H")], [Tok(":")]]))
        finally:
            cr.CXtoken = CXtoken
        assert str(error) == str(expected), error
    """)),
]
