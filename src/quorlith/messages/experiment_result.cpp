// Experiment progress, metric curves, training schemas, results, progress and system statistics.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

constexpr Field kExpedraProgress[] = {
    {"message"}, {"iteration"}, {"max_iterations"}, {"progress"},
    {"importances", Nested::one("VarImpTable")}, {"scores", Nested::one("ScoresTable")},
    {"score"}, {"score_mean"}, {"score_sd"}, {"total_features"}, {"roc", Nested::one("ROC")},
    {"gains", Nested::one("GainLift")}, {"act_vs_pred", Nested::one("ActVsPred")},
};
// quantiles, gains, lifts
constexpr Field kGainLift[] = {{"quantiles"}, {"gains"}, {"lifts"}};
// auc, aucpr, thresholds, threshold_cms (list of ConfusionMatrix), argmax_cm (one ConfusionMatrix)
constexpr Field kROC[] = {
    {"auc"}, {"aucpr"}, {"thresholds"}, {"threshold_cms", Nested::list("ConfusionMatrix")},
    {"argmax_cm", Nested::one("ConfusionMatrix")},
};
// actual, predicted
constexpr Field kActVsPred[] = {{"actual"}, {"predicted"}};
// labels, matrix, row_counts, col_counts, miss_counts
constexpr Field kConfusionMatrix[] = {
    {"labels"}, {"matrix"}, {"row_counts"}, {"col_counts"}, {"miss_counts"},
};
// name, dtype, typecode, is_numeric, is_integer, min, max, has_na, sample_levels, datetime_format
constexpr Field kTrainingColumn[] = {
    {"name"}, {"dtype"}, {"typecode"}, {"is_numeric"}, {"is_integer"}, {"min"}, {"max"},
    {"has_na"}, {"sample_levels"}, {"datetime_format"},
};
constexpr Field kModelTrainingSchema[] = {
    {"columns", Nested::list("TrainingColumn")}, {"transformed_columns"}, {"target"},
    {"is_classification"}, {"labels"}, {"missing_values"},
};
constexpr Field kExpedraResult[] = {
    {"log_file_path"}, {"pickle_path"}, {"summary_path"}, {"train_predictions_path"},
    {"valid_predictions_path"}, {"test_predictions_path"}, {"unfitted_pipeline_path"},
    {"fitted_model_path"}, {"scoring_pipeline_path"}, {"zarn_pipeline_path"}, {"valid_score"},
    {"valid_score_sd"}, {"valid_roc", Nested::one("ROC")},
    {"valid_gains", Nested::one("GainLift")}, {"valid_act_vs_pred", Nested::one("ActVsPred")},
    {"test_score"}, {"test_score_sd"}, {"test_roc", Nested::one("ROC")},
    {"test_gains", Nested::one("GainLift")}, {"test_act_vs_pred", Nested::one("ActVsPred")},
    {"labels"}, {"ids_col"},
};
// progress, msg, done
constexpr Field kLucidraProgress[] = {{"progress"}, {"msg"}, {"done"}};
// progress, msg, done
constexpr Field kOrvoProgress[] = {{"progress"}, {"msg"}, {"done"}};
// kind, cpu, mem, per
constexpr Field kSystemStats[] = {{"kind"}, {"cpu"}, {"mem"}, {"per"}};

constexpr ClassSpec kClasses[] = {
    {"ExpedraProgress", kExpedraProgress},
    {"GainLift", kGainLift},
    {"ROC", kROC},
    {"ActVsPred", kActVsPred},
    {"ConfusionMatrix", kConfusionMatrix},
    {"TrainingColumn", kTrainingColumn},
    {"ModelTrainingSchema", kModelTrainingSchema},
    {"ExpedraResult", kExpedraResult},
    {"LucidraProgress", kLucidraProgress},
    {"OrvoProgress", kOrvoProgress},
    {"SystemStats", kSystemStats},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> experiment_result_classes() { return kClasses; }

}  // namespace messages
