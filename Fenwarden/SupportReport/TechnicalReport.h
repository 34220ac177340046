#pragma once

// The technical report: the application's settings as counts and switches,
// and the filter's latest status with program paths cut to file names and
// the watched sites' addresses left out, as sorted JSON of at most 200 KiB
// (the oldest block events go first). Attached to problem reports and copied
// from the About page. Main thread only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fenwarden/ControlClient/FilterController.h"
#include "FilterExtension/Records/FilterStatus.h"

namespace fenwarden {

class FilterSettings;

// Larger reports lose their oldest block events until they fit.
inline constexpr size_t reportSizeLimit = 204800;

// "Fenwarden 1.4 (140)": the version and build of the manifest.
std::string appVersionLine();
// "Debian GNU/Linux 12 (Linux 6.1.0-18-amd64)": NAME and VERSION_ID of the
// first readable os-release file, then the kernel's release; "Linux 6.1.0-18-amd64"
// without one.
std::string systemVersionLine();
std::string systemVersionLine(const std::vector<std::filesystem::path>& osReleaseFiles, std::string_view kernelRelease);

// "ready", or `failed("…")` with the message quoted and escaped.
std::string setupText(const FilterController::Setup& setup);

// The ten keys of the settings and the installation state.
nlohmann::json reportSettings(const FilterSettings& settings, const FilterController::Setup& setup);
// The status as it travels to the application, filtered for the report.
nlohmann::json reportStatus(const FilterStatus& status);
// Only the keys the report carries, with program paths as file names, no
// site addresses and the count of shared routes; values of another shape
// than expected stay as they are.
nlohmann::json filteredStatus(const nlohmann::json& status);

// The report with the status under "status", keys sorted at every level.
std::string technicalReportText(const nlohmann::json& report, const std::optional<nlohmann::json>& status, bool pretty);
// The same, trimmed to `reportSizeLimit` bytes by dropping the oldest
// quarter (at least one) of the status's "recent" events at a time; left
// over the limit when there is nothing left to drop.
std::string limitedTechnicalReport(const nlohmann::json& report, std::optional<nlohmann::json> status, bool pretty);

}  // namespace fenwarden
