"""Speed of the date-format rules against the plain-Python transcription in
tests/chronex_rule/reference.py, measured in one run and reported as ratios.

    python bench/chronex_bench.py [--quick]

Run it from the repository root after `pip install .`; it imports the
installed package and the reference from the tests folder. Each rule is
applied to the token positions of three samples:

  11 positions   the date-time "2026-12-14 15:40:00"
  40 positions   "2026-12-14 15:40:00, 14/12/26 3:40:00 PM, Dec 14 2026 15:40 PM."
  200 positions  five of the 40-position sample one after another

A sample is cut into runs of digits, runs of letters and single other
characters; each position gets the possibilities a date parser would keep for
it: every directive whose values admit the run (numeric possibilities for
digits) and the literal text itself. Both sides apply rules built from the
same arguments to their own copy of the positions, reset to the same scores
before every round, so they do the same work. A round times each case once,
both sides in turn, and a case's figure is its best round.
"""

import argparse
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, os.path.dirname(HERE))

import quorlith.chronex_rule as rules  # noqa: E402
from quorlith.chronex_token import CXtoken  # noqa: E402
from tests.chronex_rule import reference  # noqa: E402

TARGET, AIM = 1.5, 3.0

# Directives of numeric runs, with the values they admit.
NUMERIC = [
    ("%Y", 4, 1000, 9999), ("%y", 2, 0, 99), ("%m", 2, 1, 12), ("%d", 2, 1, 31),
    ("%H", 2, 0, 23), ("%I", 2, 1, 12), ("%M", 2, 0, 59), ("%S", 2, 0, 61),
]
WORDS = {"PM": "%p", "AM": "%p", "Dec": "%b"}

SAMPLES = {
    11: "2026-12-14 15:40:00",
    40: "2026-12-14 15:40:00, 14/12/26 3:40:00 PM, Dec 14 2026 15:40 PM.",
}
SAMPLES[200] = SAMPLES[40] * 5

# One rule of each kind, as (compiled class, plain class, arguments).
RULES = [
    ("CXDelimiterRule", rules.CXDelimiterRule, reference.DelimiterRule,
     (("%H", "%I", "%M", "%S"), ":", 1, -1)),
    ("CXLikelyRangeRule", rules.CXLikelyRangeRule, reference.LikelyRangeRule,
     (("%H", "%M", "%S"), (0, 30), 1, -1)),
    ("CXPatternRule", rules.CXPatternRule, reference.PatternRule,
     (("%H", ":", "%M", ":", "%S"), 1, 0, 1, -1)),
    ("CXMutExclusionRule", rules.CXMutExclusionRule, reference.MutExclusionRule,
     (("%H", "%I"), 1, -1)),
]


class Options:
    def __init__(self, allowed, numranges):
        self.allowed = allowed
        self.numranges = numranges
        self.format_rules = []


def runs(sample):
    """The sample cut into digit runs, letter runs and single characters."""
    out = []
    for char in sample:
        if out and (char.isdigit() and out[-1].isdigit() or char.isalpha() and out[-1].isalpha()):
            out[-1] += char
        else:
            out.append(char)
    return out


def possibilities(run):
    if run.isdigit():
        value = int(run)
        toks = [CXtoken(d, CXtoken.KIND_NUMBER) for d, width, low, high in NUMERIC
                if len(run) <= width and low <= value <= high]
        return toks + [CXtoken(run, CXtoken.KIND_NUMBER)]
    if run in WORDS:
        return [CXtoken(WORDS[run]), CXtoken(run)]
    return [CXtoken(run)]


def build_options(sample):
    cut = runs(sample)
    numranges = [(int(r), int(r)) if r.isdigit() else (0, 0) for r in cut]
    return Options([possibilities(r) for r in cut], numranges)


def reset(opts):
    for toklist in opts.allowed:
        for tok in toklist:
            tok.score = 0


def scores(opts):
    return [[tok.score for tok in toklist] for toklist in opts.allowed]


def best_times(cases, number, rounds):
    """Seconds per call of each case's two sides, best of `rounds` rounds;
    every round takes the cases in turn and resets the scores first, so that
    both sides see the same positions and a change in the machine's load
    reaches all cases alike."""
    best = {key: [float("inf"), float("inf")] for key in cases}
    for _ in range(rounds):
        for key, sides in cases.items():
            for side, (rule, opts) in enumerate(sides):
                reset(opts)
                seconds = timeit.Timer(lambda: rule.apply(opts)).timeit(number[key[1]])
                best[key][side] = min(best[key][side], seconds / number[key[1]])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    quick = parser.parse_args().quick
    rounds = 3 if quick else 15
    number = {size: max(1, (400 if quick else 2000) // size) for size in SAMPLES}

    cases = {}
    for name, compiled_cls, plain_cls, args in RULES:
        for size, sample in SAMPLES.items():
            compiled, plain = build_options(sample), build_options(sample)
            assert len(compiled.allowed) == size, (sample, len(compiled.allowed))
            pair = (compiled_cls(*args), compiled), (plain_cls(*args), plain)
            for rule, opts in pair:
                rule.apply(opts)
            assert scores(compiled) == scores(plain), name
            cases[name, size] = pair
    best = best_times(cases, number, rounds)

    print(f"Rules against plain Python (target {TARGET}x, aim {AIM}x; "
          f"best of {rounds} rounds, CPython {sys.version.split()[0]}):")
    for (name, size), (compiled, plain) in best.items():
        ratio = plain / compiled
        verdict = "meets" if ratio >= TARGET else "below"
        print(f"  {name:<19} {size:>3} positions: plain {plain * 1e6:7.1f} us, "
              f"compiled {compiled * 1e6:7.1f} us, {ratio:5.2f}x  {verdict}")


if __name__ == "__main__":
    main()
