#pragma once

namespace platform {

// How often the system sends statistics reports of a flow that asked for reports.
enum class NEFilterReportFrequency { none, low, medium, high };

// What every verdict carries besides its decision: whether the system is to
// send traffic reports of the flow (`NEFilterReport`) to the provider's
// `handle(report)`, and how often it sends statistics. Callers set these on a
// verdict before they answer it.
struct NEFilterVerdict {
    bool shouldReport = false;
    NEFilterReportFrequency statisticsReportFrequency = NEFilterReportFrequency::none;

    bool operator==(const NEFilterVerdict&) const = default;
};

}  // namespace platform
