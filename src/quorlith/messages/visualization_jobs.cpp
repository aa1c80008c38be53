// Visualization job records, each carrying one result record.
#include "record.hpp"

namespace messages {
namespace {

// progress, status, error, message, entity (one OrvoPictora), created
constexpr Field kPictoraJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoPictora")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoPlot), created
constexpr Field kScatterPlotJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoPlot")},
    {"created"},
};
// progress, status, error, message, entity (one Histogram), created
constexpr Field kHistogramJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("Histogram")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoVisStats), created
constexpr Field kVisStatsJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoVisStats")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoBoxplot), created
constexpr Field kBoxplotJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoBoxplot")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoDotplot), created
constexpr Field kDotplotJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoDotplot")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoHeatMap), created
constexpr Field kHeatMapJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoHeatMap")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoNetwork), created
constexpr Field kNetworkJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoNetwork")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoParallelCoordinatesPlot), created
constexpr Field kParallelCoordinatesPlotJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"},
    {"entity", Nested::one("OrvoParallelCoordinatesPlot")}, {"created"},
};
// progress, status, error, message, entity (one OrvoBarchart), created
constexpr Field kBarchartJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoBarchart")},
    {"created"},
};
// progress, status, error, message, entity (one OrvoOutliers), created
constexpr Field kOutliersJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"entity", Nested::one("OrvoOutliers")},
    {"created"},
};

constexpr ClassSpec kClasses[] = {
    {"PictoraJob", kPictoraJob},
    {"ScatterPlotJob", kScatterPlotJob},
    {"HistogramJob", kHistogramJob},
    {"VisStatsJob", kVisStatsJob},
    {"BoxplotJob", kBoxplotJob},
    {"DotplotJob", kDotplotJob},
    {"HeatMapJob", kHeatMapJob},
    {"NetworkJob", kNetworkJob},
    {"ParallelCoordinatesPlotJob", kParallelCoordinatesPlotJob},
    {"BarchartJob", kBarchartJob},
    {"OutliersJob", kOutliersJob},
};

}  // namespace

std::span<const ClassSpec> visualization_job_classes() { return kClasses; }

}  // namespace messages
