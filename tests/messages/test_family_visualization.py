"""Automatic-visualization result records."""
import pytest

import quorlith.messages as m
from .conftest import entries
from .family_data import COUNT, UNEXPECTED, family_contract, sample

TestFamilyContract = family_contract("visualization")


def test_aggregation_does_not_load_a_dataset_mapping():
    with pytest.raises(TypeError) as info:
        m.OrvoVisAggregation.load({"aggregated_frame": 1, "mapping_frame": 2})
    assert str(info.value) == COUNT.format(4, 1)


def test_finding_mapping_with_a_stray_key_fails_inside_the_combined_load():
    mapping = sample("OrvoPictora").dump()
    findings = mapping["barcharts"]
    findings["stray"] = 1
    with pytest.raises(TypeError) as info:
        m.OrvoPictora.load(mapping)
    assert str(info.value) == UNEXPECTED.format("stray")
    assert entries(info.value) == [
        "quorlith.messages.OrvoPictora.load", "quorlith.messages.PictoraBarcharts.load",
        "quorlith.messages.PictoraBarcharts.__init__"]
    assert type(mapping["scatterplots"]) is m.PictoraScatterplot
    assert mapping["barcharts"] is findings and type(mapping["histograms"]) is dict
