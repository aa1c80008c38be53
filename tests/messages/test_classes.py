"""The module namespace and the shape of every message class."""
import pickle

import pytest

import quorlith.messages as m

CREATION_ORDER = """
EchoStatus AppVersion OrvoVisAggregation OrvoVisStats OrvoParallelCoordinatesPlot OrvoHeatMap
NoGroupVariable OrvoBoxplotEnvelope OrvoBoxplot Histogram OrvoScale OrvoOutliers OrvoPlot
OrvoDotplot OrvoNetwork OrvoBarchart PictoraScatterplot PictoraHistogram PictoraBoxplot
PictoraBiplot PictoraBarcharts OrvoPictora Scorer DatasetNumericColumnStats
DatasetNonNumericColumnStats DatasetColumnStats DatasetColumn Dataset DatasetSummary DatasetJob
PictoraJob ScatterPlotJob HistogramJob VisStatsJob BoxplotJob DotplotJob HeatMapJob NetworkJob
ParallelCoordinatesPlotJob BarchartJob OutliersJob FileSearchResult FileSearchResults
ModelParameters ListDatasetsRequest ListDatasetsResponse VarImpTable ScoresTable TraceEvent
TraceProgress ModelTraceEvents ExpedraInit ExpedraProgress GainLift ROC ActVsPred
ConfusionMatrix TrainingColumn ModelTrainingSchema ExpedraResult LucidraProgress OrvoProgress
SystemStats Model ModelJob ImportModelJob ModelSummary InterpretParameters InterpretSummary
Prediction PredictionJob Dossora DossoraJob Transformation TransformationJob Interpretation
InterpretationJob ScoringPipeline ZarnPipeline ScoringPipelineJob ZarnPipelineJob
ExemplarRowsResponse ConfigItem ExperimentPreviewResponse ExperimentPreviewJob UserInfo
TimeSeriesSplitSuggestion TimeSeriesSplitSuggestionJob
""".split()

APP_VERSION_DOC = (
    "\n    The application version.\n\n"
    "    :param version: The application version (semver).\n"
    "    :param build: The application build number.\n"
    "    :param config: List of expert configurable options for experiments\n    ")


def test_namespace_order():
    names = list(vars(m))
    assert names.index("__builtins__") < names.index("List")
    start, end = names.index("Any") + 1, names.index("__test__")
    assert names[start - 2:start] == ["List", "Any"]
    assert names[start:end] == CREATION_ORDER
    assert len(CREATION_ORDER) == len(set(CREATION_ORDER)) == 88
    assert m.__test__ == {}
    assert m.__builtins__ is __import__("builtins")
    assert m.__doc__ is None
    import typing
    assert m.List is typing.List and m.Any is typing.Any


@pytest.mark.parametrize("name", CREATION_ORDER)
def test_class_shape(name):
    cls = getattr(m, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "quorlith.messages"
    assert cls.__doc__ == (APP_VERSION_DOC if name == "AppVersion" else "\n\n    ")
    own = [k for k in vars(cls) if k in ("__init__", "dump", "clone", "load")]
    assert own == ["__init__", "dump", "clone", "load"]
    assert isinstance(vars(cls)["load"], staticmethod)
    init_code = cls.__init__.__code__
    fields = init_code.co_varnames[1:init_code.co_argcount]
    nested_list = "a" in cls.dump.__code__.co_varnames
    for op in ("__init__", "dump", "clone", "load"):
        function = getattr(cls, op)
        assert function.__name__ == op
        assert function.__qualname__ == f"{name}.{op}"
        assert function.__module__ == "quorlith.messages"
        assert function.__globals__ is vars(m)
        assert function.__doc__ is None
        assert function.__closure__ is None and function.__defaults__ is None
    assert cls.load.__annotations__ == {"d": "dict"}
    assert cls.dump.__annotations__ == {}
    assert init_code.co_varnames == ("self",) + fields and init_code.co_argcount == len(fields) + 1
    assert cls.dump.__code__.co_varnames == ("self", "d", "k", "v") + (("a",) if nested_list else ())
    assert cls.clone.__code__.co_varnames == ("self",)
    assert cls.load.__code__.co_varnames == ("d",) + (("a",) if nested_list else ())
    assert all(c.co_argcount == 1 for c in (cls.dump.__code__, cls.clone.__code__, cls.load.__code__))


@pytest.mark.parametrize("name, varnames", [
    ("DatasetNumericColumnStats", ("self", "count", "mean", "std", "min", "max", "unique", "freq")),
    ("Dataset", None),
])
def test_descriptor_examples(name, varnames):
    cls = getattr(m, name)
    if varnames:
        assert cls.__init__.__code__.co_varnames == varnames
        assert cls.__init__.__code__.co_argcount == 8
    assert m.Dataset.dump.__code__.co_varnames == ("self", "d", "k", "v", "a")
    assert m.DatasetJob.dump.__code__.co_varnames == ("self", "d", "k", "v")
    assert m.DatasetJob.load.__code__.co_varnames == ("d",)


def test_binding():
    record = m.EchoStatus(1, 2)
    assert m.EchoStatus.load is record.load is vars(m.EchoStatus)["load"].__func__
    bound = record.dump
    assert bound.__self__ is record and bound.__func__ is m.EchoStatus.dump
    assert bound() == m.EchoStatus.dump(record)
    assert record.load({"progress": 3, "message": 4}).progress == 3
    record.anything = 1  # instances are open
    assert record == record and record != m.EchoStatus(1, 2)


def test_operations_pickle_by_name():
    assert pickle.loads(pickle.dumps(m.EchoStatus.dump)) is m.EchoStatus.dump
    record = pickle.loads(pickle.dumps(m.EchoStatus([1], "x")))
    assert type(record) is m.EchoStatus and record.dump() == {"progress": [1], "message": "x"}


def test_staticmethod_copies_function_attributes():
    wrapper = vars(m.EchoStatus)["load"]
    assert wrapper.__name__ == "load" and wrapper.__qualname__ == "EchoStatus.load"
    assert wrapper.__annotations__ == {"d": "dict"}
