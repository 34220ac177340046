#pragma once

namespace platform {

// What the system does with a flow: by a filter rule, as the default of the
// filter settings, or as told in a report.
enum class NEFilterAction { invalid = 0, allow = 1, drop = 2, filterData = 4 };

}  // namespace platform
