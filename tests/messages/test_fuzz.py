"""Random mappings through every class's load: a record or one of the contract's
errors, and the caller's mapping changed only in its nested entries."""
from hypothesis import given, strategies as st

import quorlith.messages as m

from .test_classes import CREATION_ORDER


def fields(cls):
    code = cls.__init__.__code__
    return code.co_varnames[1:code.co_argcount]


plain = st.one_of(st.none(), st.integers(), st.text(max_size=3), st.booleans(),
                  st.lists(st.integers(), max_size=2))


@st.composite
def mappings(draw, depth=0):
    cls_name = draw(st.sampled_from(CREATION_ORDER))
    names = list(fields(getattr(m, cls_name)))
    keep = draw(st.lists(st.booleans(), min_size=len(names), max_size=len(names)))
    result = {}
    for name, kept in zip(names, keep):
        if kept or draw(st.integers(0, 9)) > 0:
            if depth < 2 and draw(st.booleans()):
                nested = draw(mappings(depth=depth + 1))[1]
                result[name] = nested if draw(st.booleans()) else [nested]
            else:
                result[name] = draw(plain)
    extra = draw(st.lists(st.one_of(st.text(max_size=4), st.integers()), max_size=2))
    for key in extra:
        result[key] = draw(plain)
    return cls_name, result


@given(mappings())
def test_load_gives_a_record_or_a_contract_error(case):
    cls_name, mapping = case
    cls = getattr(m, cls_name)
    before = dict(mapping)
    try:
        record = cls.load(mapping)
    except (TypeError, KeyError, AttributeError):
        pass
    else:
        assert type(record) is cls
        assert list(record.dump()) == list(fields(cls))
    assert list(mapping) == list(before)
    for key, value in before.items():
        if mapping[key] is not value:
            # Only nested entries are replaced: by a record, or a list of them.
            assert isinstance(mapping[key], list) or type(mapping[key]).__module__ == "quorlith.messages"
