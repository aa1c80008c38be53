"""Visualization job records, each carrying one result record."""
import pytest

import quorlith.messages as m
from .conftest import entries
from .family_data import (COUNT, FIELDS, WRONG_TYPE, assert_converted,
                          assert_same_plain_values, family_contract, nested,
                          reference_dump, sample)

TestFamilyContract = family_contract("visualization_jobs")


@pytest.mark.parametrize("name, result", [("PictoraJob", "OrvoPictora"),
                                          ("DotplotJob", "OrvoDotplot")])
class TestJobsWithNestedResults:
    def test_round_trip_converts_every_level_in_place(self, name, result):
        job = sample(name)
        expected = reference_dump(job, name)
        mapping = job.dump()
        entity = mapping["entity"]
        loaded = getattr(m, name).load(mapping)
        assert type(loaded.entity) is getattr(m, result)
        assert loaded.dump() == expected
        assert_same_plain_values(job, loaded.dump(), name)
        assert mapping["entity"] is loaded.entity
        assert all(entity[f.name] is getattr(loaded.entity, f.name) for f in nested(result))
        with pytest.raises(TypeError) as info:
            getattr(m, name).load(mapping)
        assert str(info.value) == WRONG_TYPE.format(result)

    def test_result_failing_part_way_keeps_its_converted_entries(self, name, result):
        mapping = sample(name).dump()
        entity = mapping["entity"]
        *earlier, last = nested(result)
        inner = entity[last.name]
        del inner[FIELDS[last.cls][0].name]
        with pytest.raises(TypeError) as info:
            getattr(m, name).load(mapping)
        assert str(info.value) == COUNT.format(len(FIELDS[last.cls]) + 1, 1)
        assert entries(info.value) == [f"quorlith.messages.{name}.load",
                                       f"quorlith.messages.{result}.load",
                                       f"quorlith.messages.{last.cls}.load",
                                       f"quorlith.messages.{last.cls}.__init__"]
        assert mapping["entity"] is entity and entity[last.name] is inner
        for f in earlier:
            assert_converted(entity[f.name], f)


def test_entity_of_another_class_dumps_and_is_judged_by_the_result_class():
    mapping = m.HistogramJob(1, 2, 3, 4, sample("OrvoPlot"), 5).dump()
    assert mapping["entity"] == sample("OrvoPlot").dump()
