"""Model, model job, model import job and model summary records."""
import pytest

import quorlith.messages as m
from .conftest import entries
from .family_data import (COUNT, WRONG_TYPE, assert_same_plain_values,
                          family_contract, reference_dump, sample)

TestFamilyContract = family_contract("model")


@pytest.mark.parametrize("name", ["ModelJob", "ImportModelJob"])
class TestModelJobRoundTrip:
    """A job mapping is converted in place down to the confusion matrices."""

    def test_every_level_is_converted_in_place(self, name):
        job = sample(name, width=3)
        expected = reference_dump(job, name)
        mapping = job.dump()
        model = mapping["entity"]
        iterations, traces = model["iteration_data"], model["trace_events"]
        first_roc = iterations[0]["roc"]
        loaded = getattr(m, name).load(mapping)
        assert loaded.dump() == expected
        assert_same_plain_values(job, loaded.dump(), name)
        assert mapping["entity"] is loaded.entity
        assert model["iteration_data"] is loaded.entity.iteration_data
        # The caller's own lists stay, but their element mappings were converted.
        assert iterations is not loaded.entity.iteration_data
        assert [e["roc"] for e in iterations] == [p.roc for p in loaded.entity.iteration_data]
        assert first_roc["threshold_cms"] is loaded.entity.iteration_data[0].roc.threshold_cms
        assert all(type(e) is dict for e in traces)
        with pytest.raises(TypeError) as info:
            getattr(m, name).load(mapping)
        assert str(info.value) == WRONG_TYPE.format("Model")

    def test_failure_deep_inside_names_every_level(self, name):
        mapping = sample(name, width=2).dump()
        model = mapping["entity"]
        iterations = model["iteration_data"]
        roc = iterations[1]["roc"]
        thresholds = roc["threshold_cms"]
        del thresholds[0]["labels"]
        with pytest.raises(TypeError) as info:
            getattr(m, name).load(mapping)
        assert str(info.value) == COUNT.format(6, 1)
        assert entries(info.value) == [
            f"quorlith.messages.{name}.load", "quorlith.messages.Model.load",
            "quorlith.messages.ExpedraProgress.load", "quorlith.messages.ROC.load",
            "quorlith.messages.ConfusionMatrix.load", "quorlith.messages.ConfusionMatrix.__init__"]
        assert mapping["entity"] is model
        assert type(model["parameters"]) is m.ModelParameters
        assert type(model["test_act_vs_pred"]) is m.ActVsPred
        assert model["iteration_data"] is iterations
        assert type(iterations[0]["roc"]) is m.ROC
        assert type(iterations[1]["scores"]) is m.ScoresTable
        assert iterations[1]["roc"] is roc and roc["threshold_cms"] is thresholds
        assert type(iterations[1]["gains"]) is dict
        assert all(type(e) is dict for e in model["trace_events"])

