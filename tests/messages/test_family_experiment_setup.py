"""Experiment setup, importance, score and trace records."""
import re

import pytest

import quorlith.messages as m
from .family_data import (COUNT, NOT_A_MAPPING, UNEXPECTED, family_contract, sample,
                          sample_kwargs)

TestFamilyContract = family_contract("experiment_setup")


@pytest.mark.parametrize("name, field", [("TraceProgress", "trace_events"),
                                         ("ModelTraceEvents", "events")])
class TestTraceLists:
    def record(self, name, field, events):
        return getattr(m, name)(**{**sample_kwargs(name), field: events})

    def test_any_iterable_dumps_and_loads_to_a_new_list(self, name, field):
        events = (sample("TraceEvent"), sample("TraceEvent"))
        mapping = self.record(name, field, events).dump()
        assert mapping[field] == [e.dump() for e in events]
        mapping[field] = tuple(mapping[field])
        loaded = getattr(getattr(m, name).load(mapping), field)
        assert type(loaded) is list and mapping[field] is loaded
        assert [type(e) for e in mapping[field]] == [m.TraceEvent] * 2

    def test_empty_list_needs_no_element_class(self, name, field, restore_namespace):
        own = []
        record = self.record(name, field, own)
        assert record.dump()[field] == [] and record.dump()[field] is not own
        event = sample("TraceEvent").dump()
        del restore_namespace["TraceEvent"]
        mapping = record.dump()
        assert getattr(getattr(m, name).load(mapping), field) == []
        mapping[field] = [event]
        with pytest.raises(NameError, match="name 'TraceEvent' is not defined"):
            getattr(m, name).load(mapping)

    def test_element_class_is_looked_up_for_every_element(self, name, field, restore_namespace):
        class Other:
            @staticmethod
            def load(d):
                return ("other", d)

        first, second = sample("TraceEvent").dump(), sample("TraceEvent").dump()

        def events():
            yield first
            restore_namespace["TraceEvent"] = Other
            yield second

        mapping = {**self.record(name, field, []).dump(), field: events()}
        restore_namespace["Keep"] = m.TraceEvent
        loaded = getattr(getattr(m, name).load(mapping), field)
        assert type(loaded[0]) is restore_namespace["Keep"] and loaded[1] == ("other", second)

    def test_null_element_leaves_the_mapping_unchanged(self, name, field):
        events = [sample("TraceEvent").dump(), None]
        mapping = {**self.record(name, field, []).dump(), field: events}
        with pytest.raises(TypeError, match=re.escape(NOT_A_MAPPING)):
            getattr(m, name).load(mapping)
        assert mapping[field] is events and type(events[0]) is dict


def test_trace_events_missing_done_keep_their_converted_events():
    mapping = m.ModelTraceEvents([sample("TraceEvent")], True).dump()
    del mapping["done"]
    with pytest.raises(TypeError, match=r"exactly 3 positional arguments \(2 given\)"):
        m.ModelTraceEvents.load(mapping)
    assert type(mapping["events"][0]) is m.TraceEvent


@pytest.mark.parametrize("change, text", [
    ({"cat": "x"}, UNEXPECTED.format("cat")),
    ({"cat": "x", "ppid": None}, COUNT.format(8, 4)),
])
def test_trace_format_keys_beyond_the_seven_fields(change, text):
    event = sample("TraceEvent").dump()
    event.update(change)
    event = {k: v for k, v in event.items() if v is not None}
    with pytest.raises(TypeError) as info:
        m.TraceEvent.load(event)
    assert str(info.value) == text
