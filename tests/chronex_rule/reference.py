"""The four rules written out in plain Python, step for step, as a model to
check the extension against on generated inputs."""

import quorlith.chronex_rule as rules


def _cxtoken():
    return rules.CXtoken


class DelimiterRule:
    def __init__(self, directives, delimiters, posscore=0, negscore=0):
        self.posscore = posscore
        self.negscore = negscore
        self.directives = directives
        self.delimiters = delimiters

    def apply(self, options):
        adjacent = []
        for delimiter in self.delimiters:
            toklist_count = len(options.allowed)
            for i in range(toklist_count):
                if not _cxtoken().get_token_with_text(options.allowed[i], delimiter):
                    continue
                if i > 0:
                    before = options.allowed[i - 1]
                    if before not in adjacent:
                        adjacent.append(before)
                if i < toklist_count - 1:
                    after = options.allowed[i + 1]
                    if after not in adjacent:
                        adjacent.append(after)
        for toklist in options.allowed:
            if toklist in adjacent:
                if self.posscore:
                    for tok in toklist:
                        if tok.text in self.directives:
                            tok.score += self.posscore
            elif self.negscore:
                for tok in toklist:
                    if tok.text in self.directives:
                        tok.score += self.negscore


class LikelyRangeRule:
    def __init__(self, directives, likelyrange, posscore=0, negscore=0):
        self.posscore = posscore
        self.negscore = negscore
        self.directives = directives
        self.likelyrange = likelyrange

    def apply(self, options):
        toklist_count = len(options.allowed)
        for i in range(toklist_count):
            for tok in options.allowed[i]:
                if tok.kind == _cxtoken().KIND_NUMBER and tok.text in self.directives:
                    if (options.numranges[i][0] >= self.likelyrange[0]
                            and options.numranges[i][1] <= self.likelyrange[1]):
                        tok.score += self.posscore
                    else:
                        tok.score += self.negscore


class PatternRule:
    def __init__(self, sequence, maxdistance=1, minmatchscore=0, posscore=0, negscore=0):
        self.posscore = posscore
        self.negscore = negscore
        self.sequence = sequence
        self.maxdistance = maxdistance
        self.minmatchscore = minmatchscore

    def apply(self, options):
        onarg = 0
        counter = 0
        ordered_toks_current = []
        ordered_toks = []
        for toklist in options.allowed:
            if ordered_toks_current:
                counter += 1
                if counter > self.maxdistance:
                    onarg = 0
                    counter = 0
                    ordered_toks_current = []
            foundtok = 0
            for tok in toklist:
                if ((tok.score >= self.minmatchscore or tok.is_decorator())
                        and tok.text in self.sequence[onarg]):
                    ordered_toks_current.append(tok)
                    foundtok += 1
            if foundtok:
                onarg += 1
                counter = 0
                if onarg == len(self.sequence):
                    onarg = 0
                    ordered_toks.extend(ordered_toks_current)
        if self.posscore:
            for tok in ordered_toks:
                tok.score += self.posscore
        if self.negscore:
            for toklist in options.allowed:
                for tok in toklist:
                    if not tok.is_decorator():
                        for directive in self.sequence:
                            if tok.text in directive and tok not in ordered_toks:
                                tok.score += self.negscore


class MutExclusionRule:
    def __init__(self, directives, posscore=0, negscore=0):
        self.posscore = posscore
        self.negscore = negscore
        self.directives = directives

    def apply(self, options):
        matchedtoks = {}
        for toklist in options.allowed:
            for tok in toklist:
                for i in range(len(self.directives)):
                    if tok.text in self.directives[i]:
                        if i not in matchedtoks or tok.score > matchedtoks[i].score:
                            matchedtoks[i] = tok
        highest_tok = None
        highest_index = 0
        for i in sorted(matchedtoks):
            if highest_tok is None or matchedtoks[i].score > highest_tok.score:
                highest_tok = matchedtoks[i]
                highest_index = i
        if highest_tok is None:
            return
        for toklist in options.allowed:
            for tok in toklist:
                for i in range(len(self.directives)):
                    if tok.text in self.directives[i]:
                        if i == highest_index:
                            tok.score += self.posscore
                        else:
                            tok.score += self.negscore
