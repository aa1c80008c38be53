// Scoring pipelines, experiment previews, exemplar rows, users and time-series split suggestions.
#include "record.hpp"

namespace messages {
namespace {

// model_key, file_path
constexpr Field kScoringPipeline[] = {{"model_key"}, {"file_path"}};
// model_key, file_path
constexpr Field kZarnPipeline[] = {{"model_key"}, {"file_path"}};
// progress, status, error, message, entity (one ScoringPipeline), created
constexpr Field kScoringPipelineJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("ScoringPipeline")},
    {"created"},
};
// progress, status, error, message, entity (one ZarnPipeline), created
constexpr Field kZarnPipelineJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("ZarnPipeline")},
    {"created"},
};
// exemplar_id, headers, rows, totalRows
constexpr Field kExemplarRowsResponse[] = {{"exemplar_id"}, {"headers"}, {"rows"}, {"totalRows"}};
// accuracy, time, interpretability, lines
constexpr Field kExperimentPreviewResponse[] = {
    {"accuracy"}, {"time"}, {"interpretability"}, {"lines"},
};
// progress, status, error, message, entity (one ExperimentPreviewResponse), created
constexpr Field kExperimentPreviewJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"},
    {"entity", Nested::one("ExperimentPreviewResponse")}, {"created"},
};
// name
constexpr Field kUserInfo[] = {{"name"}};
constexpr Field kTimeSeriesSplitSuggestion[] = {
    {"period_ticks"}, {"gap_ticks"}, {"train_values"}, {"valid_values"}, {"alpha_values"},
    {"train_samples"}, {"valid_samples"}, {"gapped_samples"}, {"total_periods"}, {"period_size"},
    {"period_units"}, {"default_unit"}, {"threshold"}, {"test_gap"}, {"test_periods"},
};
// progress, status, error, message, entity (one TimeSeriesSplitSuggestion), created
constexpr Field kTimeSeriesSplitSuggestionJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"},
    {"entity", Nested::one("TimeSeriesSplitSuggestion")}, {"created"},
};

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

}  // namespace

std::span<const ClassSpec> pipeline_classes() { return kClasses; }

}  // namespace messages
