// Experiment setup, importance and score tables, trace events.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

// name, maximize, for_regression, for_binomial, for_multiclass, limit_type, description
constexpr Field kScorer[] = {
    {"name"}, {"maximize"}, {"for_regression"}, {"for_binomial"}, {"for_multiclass"},
    {"limit_type"}, {"description"},
};
constexpr Field kModelParameters[] = {
    {"dataset_key"}, {"target_col"}, {"weight_col"}, {"fold_col"}, {"orig_time_col"},
    {"time_col"}, {"is_classification"}, {"cols_to_drop"}, {"validset_key"}, {"testset_key"},
    {"enable_gpus"}, {"seed"}, {"accuracy"}, {"time"}, {"interpretability"}, {"scorer"},
    {"time_groups_columns"}, {"time_period_in_seconds"}, {"num_prediction_periods"},
    {"num_gap_periods"}, {"is_timeseries"}, {"config_overrides"},
};
// gain, interaction, description
constexpr Field kVarImpTable[] = {{"gain"}, {"interaction"}, {"description"}};
// best, iteration, score
constexpr Field kScoresTable[] = {{"best"}, {"iteration"}, {"score"}};
// name, ph, ts, ppid, pid, tid, args
constexpr Field kTraceEvent[] = {{"name"}, {"ph"}, {"ts"}, {"ppid"}, {"pid"}, {"tid"}, {"args"}};
// trace_events (list of TraceEvent)
constexpr Field kTraceProgress[] = {{"trace_events", Nested::list("TraceEvent")}};
// events (list of TraceEvent), done
constexpr Field kModelTraceEvents[] = {{"events", Nested::list("TraceEvent")}, {"done"}};
// scorer
constexpr Field kExpedraInit[] = {{"scorer"}};

constexpr ClassSpec kClasses[] = {
    {"Scorer", kScorer},
    {"ModelParameters", kModelParameters},
    {"VarImpTable", kVarImpTable},
    {"ScoresTable", kScoresTable},
    {"TraceEvent", kTraceEvent},
    {"TraceProgress", kTraceProgress},
    {"ModelTraceEvents", kModelTraceEvents},
    {"ExpedraInit", kExpedraInit},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> experiment_setup_classes() { return kClasses; }

}  // namespace messages
