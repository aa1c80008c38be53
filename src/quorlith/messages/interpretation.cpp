// Interpretations, predictions, reports and transformations with their jobs.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

constexpr Field kInterpretParameters[] = {
    {"zev_model_key"}, {"dataset_key"}, {"target_col"}, {"prediction_col"}, {"use_raw_features"},
    {"nfolds"}, {"klime_cluster_col"}, {"weight_col"}, {"drop_cols"}, {"sample"},
    {"sample_num_rows"}, {"qbin_cols"}, {"qbin_count"}, {"lime_method"}, {"dt_tree_depth"},
};
// `parameters` refers to its nested record by the class name string. That string must equal the
// `InterpretParameters` entry in `kClasses` below.
constexpr Field kInterpretSummary[] = {
    {"key"}, {"description"}, {"dataset_name"},
    {"parameters", Nested::one("InterpretParameters")}, {"progress"}, {"status"},
    {"training_duration"},
};
// key, model_key, scoring_csv_path, predictions_csv_path
constexpr Field kPrediction[] = {
    {"key"}, {"model_key"}, {"scoring_csv_path"}, {"predictions_csv_path"},
};
// The three simple jobs here take their field tables from `standard_job` with the entity class
// name. `InterpretationJob` spells out its own fields, because it also nests the two progress
// records.
constexpr auto kPredictionJob = standard_job("Prediction");
// key, model_key, report_path
constexpr Field kDossora[] = {{"key"}, {"model_key"}, {"report_path"}};
constexpr auto kDossoraJob = standard_job("Dossora");
constexpr Field kTransformation[] = {
    {"key"}, {"model_key"}, {"training_input_csv_path"}, {"validation_input_csv_path"},
    {"test_input_csv_path"}, {"validation_split_fraction"}, {"seed"}, {"fold_column"},
    {"training_output_csv_path"}, {"validation_output_csv_path"}, {"test_output_csv_path"},
};
constexpr auto kTransformationJob = standard_job("Transformation");
constexpr Field kInterpretation[] = {
    {"key"}, {"description"}, {"tmp_dir"}, {"dataset_name"}, {"scoring_package_path"},
    {"binned_list"}, {"parameters", Nested::one("InterpretParameters")},
};
// `OrvoProgress` and `LucidraProgress` are not defined in this file. Their tables come from the
// experiment result family, so these name strings must match the entries there.
constexpr Field kInterpretationJob[] = {
    {"progress"}, {"orvoprogress", Nested::one("OrvoProgress")},
    {"lucidraprogress", Nested::one("LucidraProgress")}, {"status"}, {"error"}, {"message"},
    {"entity", Nested::one("Interpretation")}, {"created"},
};

// Each entry pairs a class name with its field table. `find_spec` in the module start-up matches
// these names against `kCreationOrder`, so renaming a class here needs the same change there.
constexpr ClassSpec kClasses[] = {
    {"InterpretParameters", kInterpretParameters},
    {"InterpretSummary", kInterpretSummary},
    {"Prediction", kPrediction},
    {"PredictionJob", kPredictionJob},
    {"Dossora", kDossora},
    {"DossoraJob", kDossoraJob},
    {"Transformation", kTransformation},
    {"TransformationJob", kTransformationJob},
    {"Interpretation", kInterpretation},
    {"InterpretationJob", kInterpretationJob},
};
// clang-format on

}  // namespace

// The span views the file-scope constexpr array, so it stays valid for the whole run.
std::span<const ClassSpec> interpretation_classes() { return kClasses; }

}  // namespace messages
