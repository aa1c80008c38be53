// Application records: echo status, version and configuration items.
#include "record.hpp"

namespace messages {
namespace {
// clang-format off: the field tables, laid out as the records they describe

// progress, message
constexpr Field kEchoStatus[] = {{"progress"}, {"message"}};
// version, build, config (list of ConfigItem)
constexpr Field kAppVersion[] = {{"version"}, {"build"}, {"config", Nested::list("ConfigItem")}};
// name, description, type, val
constexpr Field kConfigItem[] = {{"name"}, {"description"}, {"type"}, {"val"}};

constexpr char kAppVersionDoc[] =
    "\n    The application version.\n\n    :param version: The application version (semver).\n    :param build: The application build number.\n    :param config: List of expert configurable options for experiments\n    ";

constexpr ClassSpec kClasses[] = {
    {"EchoStatus", kEchoStatus},
    {"AppVersion", kAppVersion, kAppVersionDoc},
    {"ConfigItem", kConfigItem},
};
// clang-format on

}  // namespace

std::span<const ClassSpec> core_classes() { return kClasses; }

}  // namespace messages
