"""Operation objects edited or reused by the caller."""
from tests.hostile import Case

CASES = [
]
