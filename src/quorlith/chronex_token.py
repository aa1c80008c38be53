"""Stand-in for the date parser's token-possibility module.

The date-format sensing parser keeps, for every token position of its sample
date strings, a list of token possibilities: format directives such as "%m"
or "%H" and literal texts such as ":" or "/". This module offers only what
the rules of `quorlith.chronex_rule` read or call on a possibility and on its
class; it parses nothing.
"""


class CXtoken:
    """Stand-in token possibility: a text, a kind and a score.

    A possibility is a directive when its text starts with "%" and a literal
    text (a decorator) otherwise, unless `decorator` says so explicitly.
    Possibilities compare by identity, as plain objects do.
    """

    KIND_NUMBER = "number"
    KIND_TEXT = "text"

    def __init__(self, text, kind=KIND_TEXT, score=0, decorator=None):
        self.text = text
        self.kind = kind
        self.score = score
        self._decorator = not text.startswith("%") if decorator is None else decorator

    def is_decorator(self):
        """True for a literal text, false for a directive."""
        return self._decorator

    @classmethod
    def get_token_with_text(cls, possibilities, text):
        """The first of `possibilities` whose text is `text`, or None."""
        for possibility in possibilities:
            if possibility.text == text:
                return possibility
        return None

    def __repr__(self):
        return f"CXtoken({self.text!r}, {self.kind!r}, {self.score!r})"
