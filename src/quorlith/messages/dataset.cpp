// Dataset messages: columns and their statistics, datasets, summaries, jobs, file search and
// listing.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

// count, mean, std, min, max, unique, freq
constexpr Field kDatasetNumericColumnStats[] = {
    {"count"}, {"mean"}, {"std"}, {"min"}, {"max"}, {"unique"}, {"freq"},
};
// count, unique, top, freq
constexpr Field kDatasetNonNumericColumnStats[] = {{"count"}, {"unique"}, {"top"}, {"freq"}};
constexpr Field kDatasetColumnStats[] = {
    {"is_numeric"}, {"num_classes"}, {"numeric", Nested::one("DatasetNumericColumnStats")},
    {"non_numeric", Nested::one("DatasetNonNumericColumnStats")},
};
// name, data_type, stats (one DatasetColumnStats), data
constexpr Field kDatasetColumn[] = {
    {"name"}, {"data_type"}, {"stats", Nested::one("DatasetColumnStats")}, {"data"},
};
constexpr Field kDataset[] = {
    {"key"}, {"name"}, {"file_path"}, {"bin_file_path"}, {"parser_type"}, {"row_count"},
    {"columns", Nested::list("DatasetColumn")}, {"original_frame"}, {"aggregated_frame"},
    {"mapping_frame"}, {"uploaded"},
};
constexpr Field kDatasetSummary[] = {
    {"key"}, {"name"}, {"file_path"}, {"parser_type"}, {"row_count"}, {"column_count"},
    {"import_status"}, {"import_error"}, {"aggregation_status"}, {"aggregation_error"},
    {"aggregated_frame"}, {"mapping_frame"}, {"uploaded"},
};
constexpr Field kDatasetJob[] = {
    {"progress"}, {"status"}, {"error"}, {"message"}, {"aggregation_status"},
    {"aggregation_error"}, {"entity", Nested::one("Dataset")}, {"created"}, {"uploaded"},
};
// type, name, extra
constexpr Field kFileSearchResult[] = {{"type"}, {"name"}, {"extra"}};
// dir, entries (list of FileSearchResult)
constexpr Field kFileSearchResults[] = {{"dir"}, {"entries", Nested::list("FileSearchResult")}};
// offset, limit
constexpr Field kListDatasetsRequest[] = {{"offset"}, {"limit"}};
// datasets (list of Dataset)
constexpr Field kListDatasetsResponse[] = {{"datasets", Nested::list("Dataset")}};

constexpr ClassSpec kClasses[] = {
    {"DatasetNumericColumnStats", kDatasetNumericColumnStats},
    {"DatasetNonNumericColumnStats", kDatasetNonNumericColumnStats},
    {"DatasetColumnStats", kDatasetColumnStats},
    {"DatasetColumn", kDatasetColumn},
    {"Dataset", kDataset},
    {"DatasetSummary", kDatasetSummary},
    {"DatasetJob", kDatasetJob},
    {"FileSearchResult", kFileSearchResult},
    {"FileSearchResults", kFileSearchResults},
    {"ListDatasetsRequest", kListDatasetsRequest},
    {"ListDatasetsResponse", kListDatasetsResponse},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> dataset_classes() { return kClasses; }

}  // namespace messages
