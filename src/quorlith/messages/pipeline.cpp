// Scoring pipelines, experiment previews, exemplar rows, users and time-series split suggestions.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

// model_key, file_path
constexpr Field kScoringPipeline[] = {{"model_key"}, {"file_path"}};
// model_key, file_path
constexpr Field kZarnPipeline[] = {{"model_key"}, {"file_path"}};
constexpr auto kScoringPipelineJob = standard_job("ScoringPipeline");
constexpr auto kZarnPipelineJob = standard_job("ZarnPipeline");
// exemplar_id, headers, rows, totalRows
constexpr Field kExemplarRowsResponse[] = {{"exemplar_id"}, {"headers"}, {"rows"}, {"totalRows"}};
// accuracy, time, interpretability, lines
constexpr Field kExperimentPreviewResponse[] = {
    {"accuracy"}, {"time"}, {"interpretability"}, {"lines"},
};
constexpr auto kExperimentPreviewJob = standard_job("ExperimentPreviewResponse");
// name
constexpr Field kUserInfo[] = {{"name"}};
constexpr Field kTimeSeriesSplitSuggestion[] = {
    {"period_ticks"}, {"gap_ticks"}, {"train_values"}, {"valid_values"}, {"alpha_values"},
    {"train_samples"}, {"valid_samples"}, {"gapped_samples"}, {"total_periods"}, {"period_size"},
    {"period_units"}, {"default_unit"}, {"threshold"}, {"test_gap"}, {"test_periods"},
};
constexpr auto kTimeSeriesSplitSuggestionJob = standard_job("TimeSeriesSplitSuggestion");

constexpr ClassSpec kClasses[] = {
    {"ScoringPipeline", kScoringPipeline},
    {"ZarnPipeline", kZarnPipeline},
    {"ScoringPipelineJob", kScoringPipelineJob},
    {"ZarnPipelineJob", kZarnPipelineJob},
    {"ExemplarRowsResponse", kExemplarRowsResponse},
    {"ExperimentPreviewResponse", kExperimentPreviewResponse},
    {"ExperimentPreviewJob", kExperimentPreviewJob},
    {"UserInfo", kUserInfo},
    {"TimeSeriesSplitSuggestion", kTimeSeriesSplitSuggestion},
    {"TimeSeriesSplitSuggestionJob", kTimeSeriesSplitSuggestionJob},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> pipeline_classes() { return kClasses; }

}  // namespace messages
