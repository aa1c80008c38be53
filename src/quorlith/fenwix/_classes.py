"""The classes the object store reads back, by the package module that
defines them: every public class of the package's modules that define any,
named here so that a file naming one may import its module (a process that
stored a record need not be the one that loads it), while a name not listed
imports nothing. quorlith.kindguard defines no class, and importing it
configures the outside type checker."""

from .. import _sylvane_store

_STORED_CLASSES = {
    "quorlith.messages": frozenset("""
    EchoStatus AppVersion OrvoVisAggregation OrvoVisStats OrvoParallelCoordinatesPlot
    OrvoHeatMap NoGroupVariable OrvoBoxplotEnvelope OrvoBoxplot Histogram OrvoScale
    OrvoOutliers OrvoPlot OrvoDotplot OrvoNetwork OrvoBarchart PictoraScatterplot
    PictoraHistogram PictoraBoxplot PictoraBiplot PictoraBarcharts OrvoPictora Scorer
    DatasetNumericColumnStats DatasetNonNumericColumnStats DatasetColumnStats DatasetColumn
    Dataset DatasetSummary DatasetJob PictoraJob ScatterPlotJob HistogramJob VisStatsJob
    BoxplotJob DotplotJob HeatMapJob NetworkJob ParallelCoordinatesPlotJob BarchartJob
    OutliersJob FileSearchResult FileSearchResults ModelParameters ListDatasetsRequest
    ListDatasetsResponse VarImpTable ScoresTable TraceEvent TraceProgress ModelTraceEvents
    ExpedraInit ExpedraProgress GainLift ROC ActVsPred ConfusionMatrix TrainingColumn
    ModelTrainingSchema ExpedraResult LucidraProgress OrvoProgress SystemStats Model
    ModelJob ImportModelJob ModelSummary InterpretParameters InterpretSummary Prediction
    PredictionJob Dossora DossoraJob Transformation TransformationJob Interpretation
    InterpretationJob ScoringPipeline ZarnPipeline ScoringPipelineJob ZarnPipelineJob
    ExemplarRowsResponse ConfigItem ExperimentPreviewResponse ExperimentPreviewJob UserInfo
    TimeSeriesSplitSuggestion TimeSeriesSplitSuggestionJob
    """.split()),
    # The packed form's classes, and the parser and model they come from.
    "quorlith.sylvane": frozenset(_sylvane_store.CLASS_NAMES) | {"XgbModelParser", "XgbModel"},
    "quorlith.chronex_rule": frozenset({
        "CXDelimiterRule", "CXLikelyRangeRule", "CXPatternRule", "CXMutExclusionRule"}),
    "quorlith.chronex_token": frozenset({"CXtoken"}),
}
