#pragma once

namespace platform {

// What the system does with a flow: by a filter rule, as the default of the
// filter settings, or as told in a report.
enum class NEFilterAction { invalid = 0, allow = 1, drop = 2, filterData = 4 };

class NEFilterNewFlowVerdict;
class NEFilterDataVerdict;

// What a verdict does, as its reports tell it; `invalid` for a pause.
NEFilterAction actionOf(const NEFilterNewFlowVerdict& verdict);
NEFilterAction actionOf(const NEFilterDataVerdict& verdict);

}  // namespace platform
