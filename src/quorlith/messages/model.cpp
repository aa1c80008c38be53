// Models, model jobs and model summaries.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

constexpr Field kModel[] = {
    {"key"}, {"description"}, {"dataset_name"}, {"parameters", Nested::one("ModelParameters")},
    {"log_file_path"}, {"pickle_path"}, {"dossora_path"}, {"summary_path"},
    {"train_predictions_path"}, {"valid_predictions_path"}, {"test_predictions_path"},
    {"unfitted_pipeline_path"}, {"fitted_model_path"}, {"scoring_pipeline_path"},
    {"zarn_pipeline_path"}, {"valid_score"}, {"valid_score_sd"},
    {"valid_roc", Nested::one("ROC")}, {"valid_gains", Nested::one("GainLift")},
    {"valid_act_vs_pred", Nested::one("ActVsPred")}, {"test_score"}, {"test_score_sd"},
    {"test_roc", Nested::one("ROC")}, {"test_gains", Nested::one("GainLift")},
    {"test_act_vs_pred", Nested::one("ActVsPred")}, {"labels"}, {"ids_col"}, {"scorer"},
    {"score"}, {"iteration_data", Nested::list("ExpedraProgress")},
    {"trace_events", Nested::list("TraceEvent")}, {"warnings"}, {"training_duration"},
    {"deprecated"}, {"patched_pred_contribs"},
};
// progress, status, error, message, entity (one Model), eta, created
constexpr Field kModelJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("Model")}, {"eta"},
    {"created"},
};
// `ImportModelJob` differs from `ModelJob`: it has `aggregation_status` and `aggregation_error` in
// place of `eta`. It still nests one `Model` as `entity`.
constexpr Field kImportModelJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"aggregation_status"},
    {"aggregation_error"}, {"entity", Nested::one("Model")}, {"created"},
};
// `ModelSummary` is a subset of `Model`'s fields plus `progress` and `status`. Its `parameters`
// nests a `ModelParameters` record, whose table lives in the experiment setup family.
constexpr Field kModelSummary[] = {
    {"key"}, {"description"}, {"dataset_name"}, {"parameters", Nested::one("ModelParameters")},
    {"log_file_path"}, {"pickle_path"}, {"summary_path"}, {"train_predictions_path"},
    {"valid_predictions_path"}, {"test_predictions_path"}, {"progress"}, {"status"},
    {"training_duration"}, {"scorer"}, {"score"}, {"test_score"}, {"deprecated"},
};

// These class names must also appear in `kCreationOrder`, where `find_spec` looks them up. A name
// that appears in `kCreationOrder` but in no family table makes start-up fail with `SystemError`.
constexpr ClassSpec kClasses[] = {
    {"Model", kModel},
    {"ModelJob", kModelJob},
    {"ImportModelJob", kImportModelJob},
    {"ModelSummary", kModelSummary},
};
// clang-format on

}  // namespace

// The returned span views a static array, so it never dangles.
std::span<const ClassSpec> model_classes() { return kClasses; }

}  // namespace messages
