"""Builders for token positions and options objects, written compactly.

A position is written as one text of space-separated possibilities, each
`TEXT` or `TEXT=SCORE` (the score an integer or a quoted text, `'x'`); a
leading `#` makes the possibility numeric. Directives are the texts starting
with "%"; every other text is a literal.
"""

import ast

from quorlith.chronex_token import CXtoken


class Options:
    """The parser's options object as the rules see it."""

    def __init__(self, allowed, numranges=None):
        self.allowed = allowed
        if numranges is not None:
            self.numranges = numranges
        self.format_rules = []


def token(spec, cls=CXtoken):
    kind = CXtoken.KIND_TEXT
    if spec.startswith("#") and len(spec) > 1:
        kind = CXtoken.KIND_NUMBER
        spec = spec[1:]
    text, sep, score = spec.rpartition("=")
    if not sep or not text or not score:
        return cls(spec, kind)
    return cls(text, kind, ast.literal_eval(score))


def position(spec, cls=CXtoken):
    return [token(part, cls) for part in spec.split()]


def options(positions, numranges=None, cls=CXtoken):
    return Options([position(spec, cls) for spec in positions], numranges)


def scores(opts):
    return [[tok.score for tok in toklist] for toklist in opts.allowed]


class RecordingToken(CXtoken):
    """Counts every store to `score`, even of an unchanged value."""

    def __init__(self, *args, **kwargs):
        self.stores = -1  # the constructor's own store
        super().__init__(*args, **kwargs)

    @property
    def score(self):
        return self._score

    @score.setter
    def score(self, value):
        self.stores += 1
        self._score = value


class FrozenToken(CXtoken):
    """A possibility whose score can be read but no longer stored."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.frozen = True

    def __setattr__(self, name, value):
        if name == "score" and getattr(self, "frozen", False):
            raise RuntimeError("score is frozen")
        super().__setattr__(name, value)


class SameText(CXtoken):
    """A possibility equal to every other of the same text."""

    def __eq__(self, other):
        return self.text == getattr(other, "text", None)

    __hash__ = None
