"""Experiment progress, metric curve, schema, result, progress and system
statistics records."""
import pytest

import quorlith.messages as m
from .family_data import COUNT, WRONG_TYPE, family_contract, sample

TestFamilyContract = family_contract("experiment_result")


class TestROC:
    def test_tuples_come_back_as_lists(self):
        cms = (sample("ConfusionMatrix"), sample("ConfusionMatrix"))
        mapping = m.ROC(1, 2, 3, cms, sample("ConfusionMatrix")).dump()
        assert mapping["threshold_cms"] == [cm.dump() for cm in cms]
        mapping["threshold_cms"] = tuple(mapping["threshold_cms"])
        assert type(m.ROC.load(mapping).threshold_cms) is list

    def test_one_record_in_two_places_loads_as_two(self):
        cm = sample("ConfusionMatrix")
        mapping = m.ROC(1, 2, 3, [cm], cm).dump()
        assert mapping["threshold_cms"][0] == mapping["argmax_cm"]
        assert mapping["threshold_cms"][0] is not mapping["argmax_cm"]
        loaded = m.ROC.load(mapping)
        assert loaded.threshold_cms[0] is not loaded.argmax_cm

    def test_second_load_with_no_thresholds_names_the_argmax_record(self):
        mapping = m.ROC(1, 2, 3, [], sample("ConfusionMatrix")).dump()
        m.ROC.load(mapping)
        with pytest.raises(TypeError) as info:
            m.ROC.load(mapping)
        assert str(info.value) == WRONG_TYPE.format("ConfusionMatrix")

    def test_argmax_of_another_class_dumps_but_does_not_load(self):
        mapping = m.ROC(1, 2, 3, [], sample("ActVsPred")).dump()
        with pytest.raises(TypeError) as info:
            m.ROC.load(mapping)
        assert str(info.value) == COUNT.format(6, 1)
        assert mapping["threshold_cms"] == []


def test_progress_table_of_the_wrong_class_fails_before_any_change():
    kwargs = {f: None for f in ("message", "iteration", "max_iterations", "progress", "score",
                                "score_mean", "score_sd", "total_features")}
    record = m.ExpedraProgress(**kwargs, importances=sample("ScoresTable"),
                               scores=sample("ScoresTable"), roc=sample("ROC"),
                               gains=sample("GainLift"), act_vs_pred=sample("ActVsPred"))
    mapping = record.dump()
    before = dict(mapping)
    with pytest.raises(TypeError) as info:
        m.ExpedraProgress.load(mapping)
    assert str(info.value) == COUNT.format(4, 1)
    assert all(mapping[k] is v for k, v in before.items())


def test_schema_column_failure_leaves_the_mapping_as_it_was():
    mapping = m.ModelTrainingSchema([sample("TrainingColumn") for _ in range(3)],
                                    1, 2, 3, 4, 5).dump()
    columns = mapping["columns"]
    del columns[2]["dtype"]
    with pytest.raises(TypeError) as info:
        m.ModelTrainingSchema.load(mapping)
    assert str(info.value) == COUNT.format(11, 2)
    assert mapping["columns"] is columns and all(type(c) is dict for c in columns)
