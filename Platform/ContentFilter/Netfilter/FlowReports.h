#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/ContentFilter/NEFilterReport.h"
#include "Platform/ContentFilter/NEFilterVerdict.h"
#include "Platform/ContentFilter/Netfilter/ConntrackMessages.h"
#include "Platform/ContentFilter/Netfilter/FlowEngine.h"

namespace platform {

// The traffic reports of the flows whose verdicts asked for them, from what
// conntrack tells of their entries (marked with the report bit). No I/O:
// verdicts' reports, conntrack entries and clock ticks go in; reports come
// out. Driven by one serial queue.
//
// A followed flow gets statistics at its verdict's frequency, each from a
// dump, and exactly one flow-closed report, with the last counts known, at
// the first of: its TCP entry reaching TIME_WAIT or CLOSE, its entry
// destroyed, a drop verdict, its entry missing from a dump, or another entry
// on its tuple. Counts are IP bytes as conntrack counts them; original
// direction is outbound.
//
// Time is read from `Clock::current()`.
class FlowReports {
public:
    // An entry missing from a dump this soon after its flow was followed may
    // not carry the report bit yet.
    static constexpr double missingGrace = 2;
    // While flows are followed, a dump at least this often: an end whose
    // event never came (events off, or lost unnoticed) is found by it.
    static constexpr double resyncInterval = 30;

    static double statisticsInterval(NEFilterReportFrequency frequency);
    // The entry's TCP state ends its flow.
    static bool closes(const ConntrackMessages::Entry& entry);

    FlowReports();
    ~FlowReports();

    // A report the packet path made at a verdict; the flow is followed from
    // its first report on.
    std::vector<NEFilterReport> verdict(const FlowEngine::Report& verdict);
    // An event of an entry with the report bit.
    std::vector<NEFilterReport> event(const ConntrackMessages::Entry& entry);
    // Some followed flow is due for statistics, or the last dump is
    // `resyncInterval` old.
    bool dumpDue() const;
    // A whole dump of the entries with the report bit, asked for at
    // `askedAt` (uptime): when one was due, or to resync after lost events.
    std::vector<NEFilterReport> dumped(const std::vector<ConntrackMessages::Entry>& entries, double askedAt);

    size_t followedCount() const { return followed.size(); }

private:
    struct Followed;
    using Table = std::unordered_map<FlowEngine::Key, std::unique_ptr<Followed>, FlowEngine::KeyHash>;

    // Takes the entry's counts; false when it is another entry than the one seen.
    bool take(Followed& flow, const ConntrackMessages::Entry& entry);
    void close(Table::iterator found, std::vector<NEFilterReport>& reports);
    NEFilterReport report(const Followed& flow, NEFilterReportEvent event) const;

    Table followed;
    double lastDump = 0;
};

}  // namespace platform
