// Visualization job records, each carrying one result record.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

constexpr auto kPictoraJob = standard_job("OrvoPictora");
constexpr auto kScatterPlotJob = standard_job("OrvoPlot");
constexpr auto kHistogramJob = standard_job("Histogram");
constexpr auto kVisStatsJob = standard_job("OrvoVisStats");
constexpr auto kBoxplotJob = standard_job("OrvoBoxplot");
constexpr auto kDotplotJob = standard_job("OrvoDotplot");
constexpr auto kHeatMapJob = standard_job("OrvoHeatMap");
constexpr auto kNetworkJob = standard_job("OrvoNetwork");
constexpr auto kParallelCoordinatesPlotJob = standard_job("OrvoParallelCoordinatesPlot");
constexpr auto kBarchartJob = standard_job("OrvoBarchart");
constexpr auto kOutliersJob = standard_job("OrvoOutliers");

// Pairs each class name with its field table. The span handed out keeps this order.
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
// clang-format on

}  // namespace

// A span over the static array. It stays valid for the program's lifetime and holds the 11 entries
// above, in table order.
std::span<const ClassSpec> visualization_job_classes() { return kClasses; }

}  // namespace messages
