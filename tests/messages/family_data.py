"""Field tables of the message families, sample records built from them, and
the record checks that every family's test module runs over its classes.

A table line reads like the field list of its class: a plain field is its bare
name, `name:Cls` holds one `Cls` record and `name:[Cls]` an iterable of them.
"""
import collections
from typing import NamedTuple

import pytest

import quorlith.messages as m
from .conftest import entries

COUNT = "__init__() takes exactly {} positional arguments ({} given)"
NOT_SUBSCRIPTABLE = "'NoneType' object is not subscriptable"
NOT_A_MAPPING = "argument after ** must be a mapping, not NoneType"
NOT_ITERABLE = "'NoneType' object is not iterable"
WRONG_TYPE = "Argument 'd' has incorrect type (expected dict, got {})"
UNEXPECTED = "__init__() got an unexpected keyword argument '{}'"
MULTIPLE = "__init__() got multiple values for keyword argument '{}'"


def job(entity):
    """The standard job record holding one `entity` record."""
    return f"progress status error message entity:{entity} created"


FAMILIES = {
    "experiment_setup": {
        "Scorer": "name maximize for_regression for_binomial for_multiclass limit_type description",
        "ModelParameters": (
            "dataset_key target_col weight_col fold_col orig_time_col time_col is_classification"
            " cols_to_drop validset_key testset_key enable_gpus seed accuracy time"
            " interpretability scorer time_groups_columns time_period_in_seconds"
            " num_prediction_periods num_gap_periods is_timeseries config_overrides"),
        "VarImpTable": "gain interaction description",
        "ScoresTable": "best iteration score",
        "TraceEvent": "name ph ts ppid pid tid args",
        "TraceProgress": "trace_events:[TraceEvent]",
        "ModelTraceEvents": "events:[TraceEvent] done",
        "ExpedraInit": "scorer",
    },
    "experiment_result": {
        "ExpedraProgress": (
            "message iteration max_iterations progress importances:VarImpTable"
            " scores:ScoresTable score score_mean score_sd total_features roc:ROC"
            " gains:GainLift act_vs_pred:ActVsPred"),
        "GainLift": "quantiles gains lifts",
        "ROC": "auc aucpr thresholds threshold_cms:[ConfusionMatrix] argmax_cm:ConfusionMatrix",
        "ActVsPred": "actual predicted",
        "ConfusionMatrix": "labels matrix row_counts col_counts miss_counts",
        "TrainingColumn": (
            "name dtype typecode is_numeric is_integer min max has_na sample_levels"
            " datetime_format"),
        "ModelTrainingSchema": (
            "columns:[TrainingColumn] transformed_columns target is_classification labels"
            " missing_values"),
        "ExpedraResult": (
            "log_file_path pickle_path summary_path train_predictions_path"
            " valid_predictions_path test_predictions_path unfitted_pipeline_path"
            " fitted_model_path scoring_pipeline_path zarn_pipeline_path valid_score"
            " valid_score_sd valid_roc:ROC valid_gains:GainLift valid_act_vs_pred:ActVsPred"
            " test_score test_score_sd test_roc:ROC test_gains:GainLift"
            " test_act_vs_pred:ActVsPred labels ids_col"),
        "LucidraProgress": "progress msg done",
        "OrvoProgress": "progress msg done",
        "SystemStats": "kind cpu mem per",
    },
    "model": {
        "Model": (
            "key description dataset_name parameters:ModelParameters log_file_path pickle_path"
            " dossora_path summary_path train_predictions_path valid_predictions_path"
            " test_predictions_path unfitted_pipeline_path fitted_model_path"
            " scoring_pipeline_path zarn_pipeline_path valid_score valid_score_sd"
            " valid_roc:ROC valid_gains:GainLift valid_act_vs_pred:ActVsPred test_score"
            " test_score_sd test_roc:ROC test_gains:GainLift test_act_vs_pred:ActVsPred labels"
            " ids_col scorer score iteration_data:[ExpedraProgress] trace_events:[TraceEvent]"
            " warnings training_duration deprecated patched_pred_contribs"),
        "ModelJob": "progress status error message entity:Model eta created",
        "ImportModelJob": (
            "progress status error message aggregation_status aggregation_error entity:Model"
            " created"),
        "ModelSummary": (
            "key description dataset_name parameters:ModelParameters log_file_path pickle_path"
            " summary_path train_predictions_path valid_predictions_path test_predictions_path"
            " progress status training_duration scorer score test_score deprecated"),
    },
    "interpretation": {
        "InterpretParameters": (
            "zev_model_key dataset_key target_col prediction_col use_raw_features nfolds"
            " klime_cluster_col weight_col drop_cols sample sample_num_rows qbin_cols"
            " qbin_count lime_method dt_tree_depth"),
        "InterpretSummary": (
            "key description dataset_name parameters:InterpretParameters progress status"
            " training_duration"),
        "Prediction": "key model_key scoring_csv_path predictions_csv_path",
        "PredictionJob": job("Prediction"),
        "Dossora": "key model_key report_path",
        "DossoraJob": job("Dossora"),
        "Transformation": (
            "key model_key training_input_csv_path validation_input_csv_path"
            " test_input_csv_path validation_split_fraction seed fold_column"
            " training_output_csv_path validation_output_csv_path test_output_csv_path"),
        "TransformationJob": job("Transformation"),
        "Interpretation": (
            "key description tmp_dir dataset_name scoring_package_path binned_list"
            " parameters:InterpretParameters"),
        "InterpretationJob": (
            "progress orvoprogress:OrvoProgress lucidraprogress:LucidraProgress status error"
            " message entity:Interpretation created"),
    },
    "pipeline": {
        "ScoringPipeline": "model_key file_path",
        "ZarnPipeline": "model_key file_path",
        "ScoringPipelineJob": job("ScoringPipeline"),
        "ZarnPipelineJob": job("ZarnPipeline"),
        "ExemplarRowsResponse": "exemplar_id headers rows totalRows",
        "ExperimentPreviewResponse": "accuracy time interpretability lines",
        "ExperimentPreviewJob": job("ExperimentPreviewResponse"),
        "UserInfo": "name",
        "TimeSeriesSplitSuggestion": (
            "period_ticks gap_ticks train_values valid_values alpha_values train_samples"
            " valid_samples gapped_samples total_periods period_size period_units default_unit"
            " threshold test_gap test_periods"),
        "TimeSeriesSplitSuggestionJob": job("TimeSeriesSplitSuggestion"),
    },
    "visualization": {
        "OrvoVisAggregation": "frame aggregated_frame mapping_frame",
        "OrvoVisStats": "number_of_columns number_of_rows column_names column_is_categorical",
        "OrvoParallelCoordinatesPlot": (
            "variable_names profiles counts is_categorical cluster_indices data_min_max"),
        "OrvoHeatMap": "column_names columns number_of_columns number_of_rows counts",
        "NoGroupVariable": (
            "upper_hinge median lower_hinge extreme_outliers outliers lower_adjacent_value"
            " upper_adjacent_value"),
        "OrvoBoxplotEnvelope": "no_group_variable:NoGroupVariable",
        "OrvoBoxplot": "boxplots variable_name",
        "Histogram": "counts variable_name number_of_bars number_of_ticks scale_max scale_min",
        "OrvoScale": "scale_min scale_max number_of_ticks",
        "OrvoOutliers": "row_indices",
        "OrvoPlot": "x_variable_name x_values y_variable_name y_values counts",
        "OrvoDotplot": "stacks variable_name x_values scale_min scale_max histogram:Histogram",
        "OrvoNetwork": "edges edge_weights nodes",
        "OrvoBarchart": "x_values y_values x_variable_name",
        "PictoraScatterplot": "clumpy correlated unusual",
        "PictoraHistogram": "spikes skewed unusual",
        "PictoraBoxplot": "disparate heteroscedastic",
        "PictoraBiplot": (
            "components loadings number_of_rows number_of_columns component_names counts"),
        "PictoraBarcharts": "unbalanced",
        "OrvoPictora": (
            "scatterplots:PictoraScatterplot barcharts:PictoraBarcharts"
            " histograms:PictoraHistogram boxplots:PictoraBoxplot outliers"
            " biplot:PictoraBiplot"),
    },
    "visualization_jobs": {
        "PictoraJob": job("OrvoPictora"),
        "ScatterPlotJob": job("OrvoPlot"),
        "HistogramJob": job("Histogram"),
        "VisStatsJob": job("OrvoVisStats"),
        "BoxplotJob": job("OrvoBoxplot"),
        "DotplotJob": job("OrvoDotplot"),
        "HeatMapJob": job("OrvoHeatMap"),
        "NetworkJob": job("OrvoNetwork"),
        "ParallelCoordinatesPlotJob": job("OrvoParallelCoordinatesPlot"),
        "BarchartJob": job("OrvoBarchart"),
        "OutliersJob": job("OrvoOutliers"),
    },
}


class Field(NamedTuple):
    name: str
    cls: str | None = None  # the nested class, None for a plain field
    is_list: bool = False


def _parse(line):
    fields = []
    for word in line.split():
        name, _, cls = word.partition(":")
        if not cls:
            fields.append(Field(name))
        elif cls.startswith("["):
            fields.append(Field(name, cls.strip("[]"), True))
        else:
            fields.append(Field(name, cls))
    return fields


# The five classes of other families that these families nest.
_NESTED_ELSEWHERE = {
    "ModelParameters": FAMILIES["experiment_setup"]["ModelParameters"],
    "VarImpTable": FAMILIES["experiment_setup"]["VarImpTable"],
}

FIELDS = {name: _parse(line) for family in FAMILIES.values() for name, line in family.items()}
FIELDS.update({name: _parse(line) for name, line in _NESTED_ELSEWHERE.items()})


def names(family):
    return list(FAMILIES[family])


def field_names(name):
    return [f.name for f in FIELDS[name]]


def nested(name):
    return [f for f in FIELDS[name] if f.cls]


def plain(name):
    return [f.name for f in FIELDS[name] if not f.cls]


def cls(name):
    return getattr(m, name)


def sample_kwargs(name, width=2):
    """Every field of `name`: a distinct list per plain field, sample records
    (or `width` of them) per nested field."""
    kwargs = {}
    for f in FIELDS[name]:
        if f.cls is None:
            kwargs[f.name] = [name, f.name]
        elif f.is_list:
            kwargs[f.name] = [sample(f.cls, width) for _ in range(width)]
        else:
            kwargs[f.name] = sample(f.cls, width)
    return kwargs


def sample(name, width=2):
    return cls(name)(**sample_kwargs(name, width))


def reference_dump(record, name):
    """What `dump` must return, worked out in Python from the table."""
    out = dict(vars(record))
    for f in nested(name):
        value = getattr(record, f.name)
        if f.is_list:
            out[f.name] = [reference_dump(e, f.cls) for e in value]
        else:
            out[f.name] = reference_dump(value, f.cls)
    return out


def assert_same_plain_values(record, mapping, name):
    """Plain values are shared, never copied, at every depth."""
    for f in FIELDS[name]:
        value, entry = getattr(record, f.name), mapping[f.name]
        if f.cls is None:
            assert entry is value, (name, f.name)
        elif f.is_list:
            assert len(entry) == len(value)
            for e, v in zip(entry, value):
                assert_same_plain_values(v, e, f.cls)
        else:
            assert_same_plain_values(value, entry, f.cls)


def assert_converted(entry, f):
    """The entry of nested field `f` holds records of its class (a new list of
    them for a list field)."""
    if f.is_list:
        assert type(entry) is list and entry
        assert all(type(e) is cls(f.cls) for e in entry)
    else:
        assert type(entry) is cls(f.cls), f.name


def first_nested_record_class(name):
    """The class named by the type error of a second `load` of a mapping that
    the first `load` converted: the first record met in a nested entry."""
    return nested(name)[0].cls


class DumpSpy:
    def __init__(self, log, tag):
        self.log, self.tag = log, tag

    def dump(self):
        self.log.append(self.tag)
        return {"tag": self.tag}


class FamilyContract:
    """The record contract, checked class by class; a family's module
    subclasses this and supplies the `name` fixture."""

    def test_fields_in_order_with_shared_values(self, name):
        kwargs = sample_kwargs(name)
        record = cls(name)(**dict(reversed(kwargs.items())))
        assert list(vars(record)) == field_names(name)
        assert all(getattr(record, k) is v for k, v in kwargs.items())
        dumped = record.dump()
        assert list(dumped) == field_names(name)
        assert dumped == reference_dump(record, name)
        assert_same_plain_values(record, dumped, name)
        assert record.dump() is not dumped
        values = list(kwargs.values())
        assert vars(cls(name)(*values)) == vars(record)

    def test_positional_counts(self, name):
        n = len(FIELDS[name])
        for count in (n - 1, n + 1):
            with pytest.raises(TypeError) as info:
                cls(name)(*range(count))
            assert str(info.value) == COUNT.format(n + 1, count + 1)
            assert entries(info.value) == [f"quorlith.messages.{name}.__init__"]

    def test_first_missing_field_reports_its_position(self, name):
        kwargs = sample_kwargs(name)
        n = len(kwargs)
        for position, field in enumerate(field_names(name), 1):
            partial = {k: v for k, v in kwargs.items() if k != field}
            partial["not_a_field"] = 1  # a missing field wins over a stray name
            with pytest.raises(TypeError) as info:
                cls(name)(**partial)
            assert str(info.value) == COUNT.format(n + 1, position), field

    def test_bad_names_once_every_field_is_there(self, name):
        kwargs = sample_kwargs(name)
        first = field_names(name)[0]
        with pytest.raises(TypeError) as info:
            cls(name)(kwargs[first], **kwargs)
        assert str(info.value) == MULTIPLE.format(first)
        mapping = sample(name).dump()
        mapping[5] = 1
        with pytest.raises(TypeError) as info:
            cls(name).load(mapping)
        assert str(info.value) == "__init__() keywords must be strings"
        assert entries(info.value)[-2:] == [f"quorlith.messages.{name}.load",
                                            f"quorlith.messages.{name}.__init__"]

    def test_load_of_none_and_of_an_empty_mapping(self, name):
        steps = nested(name)
        with pytest.raises(TypeError) as info:
            cls(name).load(None)
        assert str(info.value) == (NOT_SUBSCRIPTABLE if steps else NOT_A_MAPPING)
        if steps:
            with pytest.raises(KeyError) as info:
                cls(name).load({})
            assert info.value.args == (steps[0].name,)
        else:
            with pytest.raises(TypeError) as info:
                cls(name).load({})
            assert str(info.value) == COUNT.format(len(FIELDS[name]) + 1, 1)
        assert entries(info.value) == [f"quorlith.messages.{name}.load"] + (
            [] if steps else [f"quorlith.messages.{name}.__init__"])

    def test_load_round_trip_converts_the_mapping_in_place(self, name):
        record = sample(name)
        mapping = record.dump()
        expected = reference_dump(record, name)
        loaded = cls(name).load(mapping)
        assert type(loaded) is cls(name)
        assert loaded.dump() == expected
        assert_same_plain_values(record, loaded.dump(), name)
        for f in FIELDS[name]:
            assert mapping[f.name] is getattr(loaded, f.name)
        if nested(name):
            with pytest.raises(TypeError) as info:
                cls(name).load(mapping)
            assert str(info.value) == WRONG_TYPE.format(first_nested_record_class(name))
        else:
            assert cls(name).load(mapping).dump() == mapping == expected

    def test_load_refuses_a_derived_mapping_untouched(self, name):
        mapping = collections.OrderedDict(sample(name).dump())
        before = dict(mapping)
        with pytest.raises(TypeError) as info:
            cls(name).load(mapping)
        assert str(info.value) == WRONG_TYPE.format("collections.OrderedDict")
        assert entries(info.value) == []
        assert all(mapping[k] is v for k, v in before.items())

    def test_dump_visits_nested_fields_in_order(self, name):
        log = []
        kwargs = sample_kwargs(name)
        expected = []
        for f in nested(name):
            if f.is_list:
                kwargs[f.name] = (DumpSpy(log, (f.name, 0)), DumpSpy(log, (f.name, 1)))
                expected += [(f.name, 0), (f.name, 1)]
            else:
                kwargs[f.name] = DumpSpy(log, f.name)
                expected.append(f.name)
        record = cls(name)(**kwargs)
        dumped = record.dump()
        assert log == expected
        assert list(dumped) == field_names(name)
        for f in nested(name):
            assert type(dumped[f.name]) is (list if f.is_list else dict)

    def test_clone_shares_every_field(self, name):
        record = sample(name)
        record.extra = 1
        copy = record.clone()
        assert type(copy) is cls(name) and copy is not record
        assert list(vars(copy)) == field_names(name)
        assert all(getattr(copy, f) is getattr(record, f) for f in field_names(name))

    def test_deleted_fields(self, name):
        # A deleted plain field is left out of `dump`; a deleted nested field
        # fails `dump`; any deleted field fails `clone`.
        for f in FIELDS[name]:
            record = sample(name)
            delattr(record, f.name)
            if f.cls:
                with pytest.raises(AttributeError):
                    record.dump()
            else:
                assert list(record.dump()) == [k for k in field_names(name) if k != f.name]
            with pytest.raises(AttributeError) as info:
                record.clone()
            assert entries(info.value) == [f"quorlith.messages.{name}.clone"]

    def test_null_nested_field_clones_but_does_not_dump(self, name):
        for f in nested(name):
            record = cls(name)(**{**sample_kwargs(name), f.name: None})
            assert getattr(record.clone(), f.name) is None
            with pytest.raises(TypeError if f.is_list else AttributeError) as info:
                record.dump()
            assert entries(info.value) == [f"quorlith.messages.{name}.dump"]

    def test_failing_final_construction_keeps_every_nested_entry_converted(self, name):
        for extra, text in (("zz", UNEXPECTED.format("zz")), ("self", MULTIPLE.format("self"))):
            mapping = sample(name).dump()
            mapping[extra] = 1
            with pytest.raises(TypeError) as info:
                cls(name).load(mapping)
            assert str(info.value) == text
            for f in nested(name):
                assert_converted(mapping[f.name], f)


SINGLE_WAYS = ("absent", "null", "not a mapping")
LIST_WAYS = ("absent", "null", "element not a mapping", "element missing its first field")


def spoil(mapping, f, way):
    """Spoils the entry of nested field `f` in `mapping`; returns the exception
    and text that `load` must raise (text None for a key error)."""
    if way == "absent":
        del mapping[f.name]
        return KeyError, None
    if way == "null":
        mapping[f.name] = None
        if f.is_list:
            return TypeError, NOT_ITERABLE
        return TypeError, NOT_SUBSCRIPTABLE if nested(f.cls) else NOT_A_MAPPING
    if way == "not a mapping":
        mapping[f.name] = []
        return TypeError, WRONG_TYPE.format("list")
    good, second = mapping[f.name]
    if way == "element not a mapping":
        mapping[f.name] = [good, []]
        return TypeError, WRONG_TYPE.format("list")
    first_field = FIELDS[f.cls][0]
    assert first_field.cls is None
    mapping[f.name] = [good, {k: v for k, v in second.items() if k != first_field.name}]
    return TypeError, COUNT.format(len(FIELDS[f.cls]) + 1, 1)


def nested_step_cases(family):
    """(class, step index, way of failing) for every nested step of a family."""
    return [pytest.param(name, index, way, id=f"{name}.{f.name}-{way}")
            for name in names(family)
            for index, f in enumerate(nested(name))
            for way in (LIST_WAYS if f.is_list else SINGLE_WAYS)]


def check_failing_nested_step(name, index, way):
    """`load` stops at the failing step: earlier steps hold their records, the
    failing entry is the caller's own object, later entries are untouched."""
    steps = nested(name)
    f = steps[index]
    mapping = sample(name).dump()
    before = dict(mapping)
    exc, text = spoil(mapping, f, way)
    spoilt = mapping.get(f.name)
    with pytest.raises(exc) as info:
        cls(name).load(mapping)
    if exc is KeyError:
        assert info.value.args == (f.name,)
    else:
        assert str(info.value) == text
    assert entries(info.value)[0] == f"quorlith.messages.{name}.load"
    for earlier in steps[:index]:
        assert_converted(mapping[earlier.name], earlier)
    if way != "absent":
        assert mapping[f.name] is spoilt
    for later in steps[index + 1:]:
        assert mapping[later.name] is before[later.name]
    for key in plain(name):
        assert mapping[key] is before[key]




def check_plain_field_keeps_records(name, field, record_class):
    """A plain field passes records and mappings through `dump` and `load`
    as they are, however record-like its name."""
    held = [sample(record_class)]
    record = cls(name)(**{**sample_kwargs(name), field: held})
    mapping = record.dump()
    assert mapping[field] is held and type(held[0]) is cls(record_class)
    mapping = sample(name).dump()
    mapping[field] = as_mappings = [held[0].dump()]
    loaded = cls(name).load(mapping)
    assert getattr(loaded, field) is as_mappings and type(as_mappings[0]) is dict


def check_loads_as(source, target, text):
    """A record mapping names no class: the `load` called decides, and the
    target's constructor judges the entries."""
    mapping = sample(source).dump()
    if text is None:
        loaded = cls(target).load(mapping)
        assert type(loaded) is cls(target)
        assert list(loaded.dump()) == field_names(target)
    else:
        with pytest.raises(TypeError) as info:
            cls(target).load(mapping)
        assert str(info.value) == text
        assert entries(info.value)[0] == f"quorlith.messages.{target}.load"


# Plain fields whose names sound like records: (class, field, a record class
# to put there).
RECORD_SOUNDING_PLAIN_FIELDS = {
    "experiment_setup": [("ModelParameters", "scorer", "Scorer"),
                         ("ExpedraInit", "scorer", "Scorer")],
    "experiment_result": [("GainLift", "gains", "GainLift"),
                          ("ModelTrainingSchema", "transformed_columns", "TrainingColumn")],
    "model": [("Model", "scorer", "Scorer"), ("ModelSummary", "scorer", "Scorer")],
    "interpretation": [("Interpretation", "binned_list", "InterpretParameters")],
    "visualization": [("OrvoBoxplot", "boxplots", "OrvoBoxplotEnvelope"),
                      ("OrvoPictora", "outliers", "OrvoOutliers")],
}

# The record mapping of one class given to the `load` of another: (source,
# target, None when it loads, else the error text).
LOOK_ALIKES = {
    "experiment_result": [
        ("OrvoProgress", "LucidraProgress", None),
        ("LucidraProgress", "OrvoProgress", None),
        ("SystemStats", "OrvoProgress", COUNT.format(4, 1)),
        ("OrvoProgress", "SystemStats", COUNT.format(5, 1)),
    ],
    "model": [
        # The missing `eta` is reported before the two aggregation entries.
        ("ImportModelJob", "ModelJob", COUNT.format(8, 6)),
        ("ModelJob", "ImportModelJob", COUNT.format(9, 5)),
    ],
    "pipeline": [
        ("ScoringPipeline", "ZarnPipeline", None),
        ("ZarnPipeline", "ScoringPipeline", None),
        ("ScoringPipelineJob", "ZarnPipelineJob", None),
        ("ZarnPipelineJob", "ScoringPipelineJob", None),
    ],
    "visualization": [
        ("OrvoVisStats", "OrvoHeatMap", COUNT.format(6, 2)),
        ("OrvoHeatMap", "OrvoVisStats", COUNT.format(5, 4)),
        ("OrvoPlot", "OrvoBarchart", UNEXPECTED.format("y_variable_name")),
        ("OrvoScale", "Histogram", COUNT.format(7, 1)),
        ("PictoraScatterplot", "PictoraHistogram", COUNT.format(4, 1)),
    ],
    "visualization_jobs": [
        # `counts` is a field of both results; `variable_name` is missing first.
        ("ScatterPlotJob", "HistogramJob", COUNT.format(7, 2)),
    ],
}


def family_contract(family):
    """The contract checks over every class of `family`, as a test class."""

    class Contract(FamilyContract):
        @pytest.fixture(params=names(family))
        def name(self, request):
            return request.param

        @pytest.mark.parametrize("name, index, way", nested_step_cases(family))
        def test_failing_nested_step(self, name, index, way):
            check_failing_nested_step(name, index, way)

        if family in RECORD_SOUNDING_PLAIN_FIELDS:
            @pytest.mark.parametrize("name, field, record_class",
                                     RECORD_SOUNDING_PLAIN_FIELDS[family])
            def test_record_sounding_plain_field(self, name, field, record_class):
                check_plain_field_keeps_records(name, field, record_class)

        if family in LOOK_ALIKES:
            @pytest.mark.parametrize("source, target, text", LOOK_ALIKES[family])
            def test_mapping_of_a_look_alike_class(self, source, target, text):
                check_loads_as(source, target, text)

    return Contract
