"""Scoring pipeline, preview, exemplar rows, user and time-series split records."""
import pytest

import quorlith.messages as m
from .family_data import COUNT, family_contract, sample

TestFamilyContract = family_contract("pipeline")


def test_job_load_rebuilds_the_entity_of_its_own_result_class():
    mapping = sample("ScoringPipelineJob").dump()
    assert type(m.ZarnPipelineJob.load(mapping).entity) is m.ZarnPipeline


def test_total_rows_keeps_its_camel_case_name():
    mapping = sample("ExemplarRowsResponse").dump()
    mapping["total_rows"] = mapping.pop("totalRows")
    with pytest.raises(TypeError) as info:
        m.ExemplarRowsResponse.load(mapping)
    assert str(info.value) == COUNT.format(5, 4)
