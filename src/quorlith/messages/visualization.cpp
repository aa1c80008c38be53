// Automatic-visualization result records.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

// frame, aggregated_frame, mapping_frame
constexpr Field kOrvoVisAggregation[] = {{"frame"}, {"aggregated_frame"}, {"mapping_frame"}};
// number_of_columns, number_of_rows, column_names, column_is_categorical
constexpr Field kOrvoVisStats[] = {
    {"number_of_columns"}, {"number_of_rows"}, {"column_names"}, {"column_is_categorical"},
};
// variable_names, profiles, counts, is_categorical, cluster_indices, data_min_max
constexpr Field kOrvoParallelCoordinatesPlot[] = {
    {"variable_names"}, {"profiles"}, {"counts"}, {"is_categorical"}, {"cluster_indices"},
    {"data_min_max"},
};
// column_names, columns, number_of_columns, number_of_rows, counts
constexpr Field kOrvoHeatMap[] = {
    {"column_names"}, {"columns"}, {"number_of_columns"}, {"number_of_rows"}, {"counts"},
};
constexpr Field kNoGroupVariable[] = {
    {"upper_hinge"}, {"median"}, {"lower_hinge"}, {"extreme_outliers"}, {"outliers"},
    {"lower_adjacent_value"}, {"upper_adjacent_value"},
};
// no_group_variable (one NoGroupVariable)
constexpr Field kOrvoBoxplotEnvelope[] = {{"no_group_variable", Nested::one("NoGroupVariable")}};
// boxplots, variable_name
constexpr Field kOrvoBoxplot[] = {{"boxplots"}, {"variable_name"}};
// counts, variable_name, number_of_bars, number_of_ticks, scale_max, scale_min
constexpr Field kHistogram[] = {
    {"counts"}, {"variable_name"}, {"number_of_bars"}, {"number_of_ticks"}, {"scale_max"},
    {"scale_min"},
};
// scale_min, scale_max, number_of_ticks
constexpr Field kOrvoScale[] = {{"scale_min"}, {"scale_max"}, {"number_of_ticks"}};
// row_indices
constexpr Field kOrvoOutliers[] = {{"row_indices"}};
// x_variable_name, x_values, y_variable_name, y_values, counts
constexpr Field kOrvoPlot[] = {
    {"x_variable_name"}, {"x_values"}, {"y_variable_name"}, {"y_values"}, {"counts"},
};
// stacks, variable_name, x_values, scale_min, scale_max, histogram (one Histogram)
constexpr Field kOrvoDotplot[] = {
    {"stacks"}, {"variable_name"}, {"x_values"}, {"scale_min"}, {"scale_max"},
    {"histogram", Nested::one("Histogram")},
};
// edges, edge_weights, nodes
constexpr Field kOrvoNetwork[] = {{"edges"}, {"edge_weights"}, {"nodes"}};
// x_values, y_values, x_variable_name
constexpr Field kOrvoBarchart[] = {{"x_values"}, {"y_values"}, {"x_variable_name"}};
// clumpy, correlated, unusual
constexpr Field kPictoraScatterplot[] = {{"clumpy"}, {"correlated"}, {"unusual"}};
// spikes, skewed, unusual
constexpr Field kPictoraHistogram[] = {{"spikes"}, {"skewed"}, {"unusual"}};
// disparate, heteroscedastic
constexpr Field kPictoraBoxplot[] = {{"disparate"}, {"heteroscedastic"}};
// components, loadings, number_of_rows, number_of_columns, component_names, counts
constexpr Field kPictoraBiplot[] = {
    {"components"}, {"loadings"}, {"number_of_rows"}, {"number_of_columns"}, {"component_names"},
    {"counts"},
};
// unbalanced
constexpr Field kPictoraBarcharts[] = {{"unbalanced"}};
constexpr Field kOrvoPictora[] = {
    {"scatterplots", Nested::one("PictoraScatterplot")},
    {"barcharts", Nested::one("PictoraBarcharts")},
    {"histograms", Nested::one("PictoraHistogram")}, {"boxplots", Nested::one("PictoraBoxplot")},
    {"outliers"}, {"biplot", Nested::one("PictoraBiplot")},
};

constexpr ClassSpec kClasses[] = {
    {"OrvoVisAggregation", kOrvoVisAggregation},
    {"OrvoVisStats", kOrvoVisStats},
    {"OrvoParallelCoordinatesPlot", kOrvoParallelCoordinatesPlot},
    {"OrvoHeatMap", kOrvoHeatMap},
    {"NoGroupVariable", kNoGroupVariable},
    {"OrvoBoxplotEnvelope", kOrvoBoxplotEnvelope},
    {"OrvoBoxplot", kOrvoBoxplot},
    {"Histogram", kHistogram},
    {"OrvoScale", kOrvoScale},
    {"OrvoOutliers", kOrvoOutliers},
    {"OrvoPlot", kOrvoPlot},
    {"OrvoDotplot", kOrvoDotplot},
    {"OrvoNetwork", kOrvoNetwork},
    {"OrvoBarchart", kOrvoBarchart},
    {"PictoraScatterplot", kPictoraScatterplot},
    {"PictoraHistogram", kPictoraHistogram},
    {"PictoraBoxplot", kPictoraBoxplot},
    {"PictoraBiplot", kPictoraBiplot},
    {"PictoraBarcharts", kPictoraBarcharts},
    {"OrvoPictora", kOrvoPictora},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> visualization_classes() { return kClasses; }

}  // namespace messages
