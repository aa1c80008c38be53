"""Interpretation, prediction, report and transformation records and their jobs."""
import pytest

import quorlith.messages as m
from .conftest import entries
from .family_data import (COUNT, WRONG_TYPE, assert_same_plain_values,
                          family_contract, reference_dump, sample, sample_kwargs)

TestFamilyContract = family_contract("interpretation")


class TestInterpretationJob:
    """Three levels: job, interpretation, parameters."""

    def test_round_trip_converts_every_level_in_place(self):
        job = sample("InterpretationJob")
        expected = reference_dump(job, "InterpretationJob")
        mapping = job.dump()
        interpretation = mapping["entity"]
        loaded = m.InterpretationJob.load(mapping)
        assert loaded.dump() == expected
        assert_same_plain_values(job, loaded.dump(), "InterpretationJob")
        assert [mapping[k] for k in ("orvoprogress", "lucidraprogress", "entity")] == [
            loaded.orvoprogress, loaded.lucidraprogress, loaded.entity]
        assert interpretation["parameters"] is loaded.entity.parameters
        before = dict(mapping)
        with pytest.raises(TypeError) as info:
            m.InterpretationJob.load(mapping)
        assert str(info.value) == WRONG_TYPE.format("OrvoProgress")
        assert mapping == before

    @pytest.mark.parametrize("spoil, text, trail, parameters_converted", [
        (lambda e: e.pop("key"), COUNT.format(8, 1),
         ["Interpretation.load", "Interpretation.__init__"], True),
        (lambda e: e["parameters"].pop("nfolds"), COUNT.format(16, 6),
         ["Interpretation.load", "InterpretParameters.load", "InterpretParameters.__init__"],
         False),
        (lambda e: e.update(parameters=None), "argument after ** must be a mapping, not NoneType",
         ["Interpretation.load", "InterpretParameters.load"], False),
    ])
    def test_entity_failures(self, spoil, text, trail, parameters_converted):
        mapping = sample("InterpretationJob").dump()
        interpretation = mapping["entity"]
        spoil(interpretation)
        with pytest.raises(TypeError) as info:
            m.InterpretationJob.load(mapping)
        assert str(info.value) == text
        assert entries(info.value) == ["quorlith.messages.InterpretationJob.load"] + [
            "quorlith.messages." + t for t in trail]
        assert type(mapping["orvoprogress"]) is m.OrvoProgress
        assert type(mapping["lucidraprogress"]) is m.LucidraProgress
        assert mapping["entity"] is interpretation
        assert (type(interpretation["parameters"]) is m.InterpretParameters) == parameters_converted

    def test_the_field_decides_the_progress_class(self):
        kwargs = sample_kwargs("InterpretationJob")
        kwargs["orvoprogress"], kwargs["lucidraprogress"] = (
            kwargs["lucidraprogress"], kwargs["orvoprogress"])
        loaded = m.InterpretationJob.load(m.InterpretationJob(**kwargs).dump())
        assert type(loaded.orvoprogress) is m.OrvoProgress
        assert type(loaded.lucidraprogress) is m.LucidraProgress
