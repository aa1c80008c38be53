// The messages module: start-up and the creation of every message class.
#include "module.hpp"

#include <cstdint>
#include <string_view>

#include "record.hpp"

using pyext::Ref;

namespace {

// The order in which the classes are created, and so the order of their
// entries in the module namespace.
// clang-format off: a list of names, several a line
constexpr const char* kCreationOrder[] = {
    "EchoStatus", "AppVersion", "OrvoVisAggregation", "OrvoVisStats",
    "OrvoParallelCoordinatesPlot", "OrvoHeatMap", "NoGroupVariable", "OrvoBoxplotEnvelope",
    "OrvoBoxplot", "Histogram", "OrvoScale", "OrvoOutliers", "OrvoPlot", "OrvoDotplot",
    "OrvoNetwork", "OrvoBarchart", "PictoraScatterplot", "PictoraHistogram", "PictoraBoxplot",
    "PictoraBiplot", "PictoraBarcharts", "OrvoPictora", "Scorer", "DatasetNumericColumnStats",
    "DatasetNonNumericColumnStats", "DatasetColumnStats", "DatasetColumn", "Dataset",
    "DatasetSummary", "DatasetJob", "PictoraJob", "ScatterPlotJob", "HistogramJob",
    "VisStatsJob", "BoxplotJob", "DotplotJob", "HeatMapJob", "NetworkJob",
    "ParallelCoordinatesPlotJob", "BarchartJob", "OutliersJob", "FileSearchResult",
    "FileSearchResults", "ModelParameters", "ListDatasetsRequest", "ListDatasetsResponse",
    "VarImpTable", "ScoresTable", "TraceEvent", "TraceProgress", "ModelTraceEvents",
    "ExpedraInit", "ExpedraProgress", "GainLift", "ROC", "ActVsPred", "ConfusionMatrix",
    "TrainingColumn", "ModelTrainingSchema", "ExpedraResult", "LucidraProgress", "OrvoProgress",
    "SystemStats", "Model", "ModelJob", "ImportModelJob", "ModelSummary", "InterpretParameters",
    "InterpretSummary", "Prediction", "PredictionJob", "Dossora", "DossoraJob", "Transformation",
    "TransformationJob", "Interpretation", "InterpretationJob", "ScoringPipeline",
    "ZarnPipeline", "ScoringPipelineJob", "ZarnPipelineJob", "ExemplarRowsResponse",
    "ConfigItem", "ExperimentPreviewResponse", "ExperimentPreviewJob", "UserInfo",
    "TimeSeriesSplitSuggestion", "TimeSeriesSplitSuggestionJob",
};
// clang-format on
constexpr std::size_t kClassCount = std::size(kCreationOrder);

constexpr const char kSourceFile[] = "quorlith/messages/module.cpp";
constexpr int kTypingImportLine = 7;
constexpr int kFirstClassLine = 10;
constexpr int kLinesPerClass = 6;

// Holds one slot per entry of `kCreationOrder`, at the same index. `prepare_class` fills each slot
// in the first pass, and `create_class` uses it in the second.
messages::RecordClass g_classes[kClassCount];
PyObject* g_module = nullptr;

// Searches every family in order with a linear scan and returns the first match. If two families
// held the same name, the earlier family would win. It returns null when no family has the name.
const messages::ClassSpec* find_spec(std::string_view name) {
  using Family = std::span<const messages::ClassSpec> (*)();
  static constexpr Family kFamilies[] = {
      messages::core_classes,
      messages::dataset_classes,
      messages::experiment_setup_classes,
      messages::experiment_result_classes,
      messages::model_classes,
      messages::interpretation_classes,
      messages::pipeline_classes,
      messages::visualization_classes,
      messages::visualization_job_classes,
  };
  for (Family family : kFamilies) {
    for (const messages::ClassSpec& spec : family()) {
      if (name == spec.name) return &spec;
    }
  }
  return nullptr;
}

// The module is given no doc string.
PyModuleDef g_def = pyext::module_def("messages", nullptr);

// from typing import List, Any
bool import_typing(pyext::ModuleStartup& startup) {
  startup.set_line(kTypingImportLine);
  Ref list_name = pyext::interned("List");
  Ref any_name = pyext::interned("Any");
  if (!list_name || !any_name) return false;
  // `PyList_SET_ITEM` takes over the reference it is given. Each slot therefore receives a
  // released copy, and `list_name` and `any_name` stay usable for the binding loop below.
  Ref fromlist = Ref::steal(PyList_New(2));
  if (!fromlist) return false;
  PyList_SET_ITEM(fromlist.get(), 0, Ref(list_name).release());
  PyList_SET_ITEM(fromlist.get(), 1, Ref(any_name).release());
  Ref typing = startup.import("typing", fromlist.get(), /*relative_first=*/true);
  if (!typing) return false;
  // Binds `List` and `Any` in the module namespace, each fetched from the imported typing module.
  for (PyObject* name : {list_name.get(), any_name.get()}) {
    Ref value = pyext::ModuleStartup::import_name(typing.get(), name);
    if (!value || !startup.bind(name, value.get())) return false;
  }
  return true;
}

PyObject* start(pyext::ModuleStartup& startup, std::int32_t main_flag) {
  // `main_flag` is the value of `quorlith_messages_is_main` that was read when start-up ran.
  if (!startup.begin(main_flag)) return startup.fail();
  startup.set_line(1);
  // `staticmethod` is later passed to every `create_class` call. `vars` is handed over to the
  // shared names only on the first start-up in the process.
  Ref staticmethod = startup.builtin("staticmethod");
  if (!staticmethod) return startup.fail();
  Ref vars = startup.builtin("vars");
  if (!vars) return startup.fail();
  messages::Names& names = messages::g_names;
  if (!messages::make_names()) return startup.fail();
  // A null `names.vars` marks the first start-up. On any later start-up, the `vars` Ref fetched
  // above is dropped on return, and the stored builtins and `vars` stay unchanged.
  if (names.vars == nullptr) {
    // Kept for the life of the process: later changes to builtins do not reach the module.
    names.builtins = Ref::borrow(startup.builtins()).release();
    names.vars = vars.release();
  }
  // In the first pass every spec is looked up and prepared before typing is imported. A class name
  // with no table therefore fails start-up before any class is created.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const messages::ClassSpec* spec = find_spec(kCreationOrder[i]);
    if (spec == nullptr) {
      PyErr_Format(PyExc_SystemError, "no table for message class %s", kCreationOrder[i]);
      return startup.fail();
    }
    // This uses the same line formula as the second pass, so a given class reports the same line
    // in both passes.
    const int line = kFirstClassLine + static_cast<int>(i) * kLinesPerClass;
    if (!messages::prepare_class(g_classes[i], *spec, startup.filename(), line)) {
      return startup.fail();
    }
  }
  if (!import_typing(startup)) return startup.fail();
  // The second pass creates the classes in `kCreationOrder`, which fixes the order of their
  // namespace entries.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const int line = kFirstClassLine + static_cast<int>(i) * kLinesPerClass;
    if (!messages::create_class(startup, g_classes[i], staticmethod.get(), line)) {
      return startup.fail();
    }
  }
  // Reports the line after the last class; with the 88 names of `kCreationOrder` this is 10 + 6*88
  // = 538.
  startup.set_line(kFirstClassLine + static_cast<int>(kClassCount) * kLinesPerClass);
  Ref test = Ref::steal(PyDict_New());
  if (!test || !startup.bind("__test__", test.get())) return startup.fail();
  return startup.finish();
}

}  // namespace

// A host that runs this module as its main program sets this before start-up.
extern "C" {
// A nonzero value reaches `startup.begin` as `main_flag`. The value is read only when start-up
// actually runs.
__attribute__((visibility("default"))) std::int32_t quorlith_messages_is_main = 0;
}

PyMODINIT_FUNC PyInit_messages() {
  // When `existing` yields a module, it is returned at once and `start` is not run again.
  if (PyObject* existing = pyext::ModuleStartup::existing(&g_module)) return existing;
  pyext::ModuleStartup startup(&g_def, "quorlith.messages", kSourceFile, &g_module);
  // The lambda reads the flag at the moment start-up runs, so a host must set it before the first
  // import.
  return startup.run([](pyext::ModuleStartup& s) { return start(s, quorlith_messages_is_main); });
}
