/*
 * Keeps one record per followed tuple and turns verdicts, conntrack events and table dumps into
 * reports. A verdict creates or updates the record; conntrack entries then feed it through `take`,
 * which stores their counters or says that the tuple now belongs to another entry. An end found on
 * any of these paths goes through `close`, which reports and then erases, so that one flow cannot
 * be closed twice. The caller polls `dumpDue`, fetches a dump and gives it to `dumped` with the
 * time it was asked for. There is no lock here: calls must not overlap.
 */
#include "Platform/ContentFilter/Netfilter/FlowReports.h"

#include <linux/netfilter/nf_conntrack_tcp.h>

#include "Platform/Time/Clock.h"

namespace platform {

namespace {

}  // namespace

// `nextStatistics` is set exactly while `frequency` is not `none`. The byte counts are running
// totals, not amounts since the last report.
struct FlowReports::Followed {
    std::shared_ptr<NEFilterFlow> flow;
    NEFilterAction action = NEFilterAction::invalid;
    NEFilterReportFrequency frequency = NEFilterReportFrequency::none;
    double followedAt = 0;
    std::optional<double> nextStatistics;
    std::optional<uint32_t> entryID;  // once conntrack told of the entry
    uint64_t outboundBytes = 0;
    uint64_t inboundBytes = 0;
};

double FlowReports::statisticsInterval(NEFilterReportFrequency frequency) {
    switch (frequency) {
        case NEFilterReportFrequency::high: return 1;
        case NEFilterReportFrequency::medium: return 5;
        case NEFilterReportFrequency::low: return 30;
        case NEFilterReportFrequency::none: break;
    }
    return 0;
}

bool FlowReports::closes(const ConntrackMessages::Entry& entry) {
    return entry.tcpState == TCP_CONNTRACK_TIME_WAIT || entry.tcpState == TCP_CONNTRACK_CLOSE;
}

FlowReports::FlowReports() = default;
FlowReports::~FlowReports() = default;

std::vector<NEFilterReport> FlowReports::verdict(const FlowEngine::Report& verdict) {
    std::vector<NEFilterReport> reports;
    auto found = followed.find(verdict.key);
    // Compares the flow objects, not just the tuples: a late drop of an earlier flow must not
    // close the one that now has its tuple.
    bool same = found != followed.end() && found->second->flow == verdict.report.flow;
    if (verdict.report.event == NEFilterReportEvent::flowClosed) {
        if (same) close(found, reports);
        return reports;
    }
    if (found != followed.end() && !same) {
        // The tuple's earlier flow ended unseen: a new one took its place.
        close(found, reports);
        found = followed.end();
    }
    if (found == followed.end()) {
        // After an idle time `lastDump` is old, or still 0, and would make a resync due at once;
        // the interval starts with the first flow.
        if (followed.empty()) lastDump = uptime();
        auto flow = std::make_unique<Followed>();
        flow->flow = verdict.report.flow;
        flow->followedAt = uptime();
        found = followed.emplace(verdict.key, std::move(flow)).first;
    }
    auto& flow = *found->second;
    flow.action = verdict.report.action;
    // An unchanged frequency keeps its schedule. With statistics due at 105, another `medium`
    // verdict at 103 leaves them at 105; restarting would let frequent verdicts put them off again
    // and again.
    if (flow.frequency != verdict.frequency) {
        flow.frequency = verdict.frequency;
        flow.nextStatistics.reset();
        if (verdict.frequency != NEFilterReportFrequency::none) {
            flow.nextStatistics = uptime() + statisticsInterval(verdict.frequency);
        }
    }
    reports.push_back(report(flow, verdict.report.event));
    return reports;
}

std::vector<NEFilterReport> FlowReports::event(const ConntrackMessages::Entry& entry) {
    std::vector<NEFilterReport> reports;
    auto found = followed.find(entry.key);
    if (found == followed.end()) return reports;
    // `take` runs first, so the closing report has the counts of the final event; if it refuses
    // the entry, the report keeps the old entry's counts.
    if (!take(*found->second, entry) || entry.destroyed || closes(entry)) close(found, reports);
    return reports;
}

bool FlowReports::dumpDue() const {
    double at = uptime();
    if (!followed.empty() && at - lastDump >= resyncInterval) return true;
    for (const auto& [key, flow] : followed) {
        if (flow->nextStatistics && *flow->nextStatistics <= at) return true;
    }
    return false;
}

std::vector<NEFilterReport> FlowReports::dumped(const std::vector<ConntrackMessages::Entry>& entries, double askedAt) {
    std::vector<NEFilterReport> reports;
    lastDump = askedAt;
    std::unordered_map<FlowEngine::Key, const ConntrackMessages::Entry*, FlowEngine::KeyHash> listed;
    for (const auto& entry : entries) {
        if (followed.contains(entry.key)) listed[entry.key] = &entry;
    }
    double at = uptime();
    std::vector<FlowEngine::Key> ended;
    for (auto& [key, flow] : followed) {
        auto entry = listed.find(key);
        if (entry == listed.end()) {
            // An entry seen before has ended now. One never seen gets the grace: with a dump asked
            // for at 100, a flow followed at 97 ends, one followed at 99 stays.
            if (flow->entryID || flow->followedAt <= askedAt - missingGrace) ended.push_back(key);
            continue;
        }
        if (!take(*flow, *entry->second) || closes(*entry->second)) {
            ended.push_back(key);
            continue;
        }
        if (flow->nextStatistics && *flow->nextStatistics <= at) {
            reports.push_back(report(*flow, NEFilterReportEvent::statistics));
            // Counted from now, not from the missed due time, so a late dump causes no burst of
            // overdue reports.
            flow->nextStatistics = at + statisticsInterval(flow->frequency);
        }
    }
    // Closed after the loop, because `close` erases from the table the loop walks.
    for (const auto& key : ended) close(followed.find(key), reports);
    return reports;
}

bool FlowReports::take(Followed& flow, const ConntrackMessages::Entry& entry) {
    // An ID of 0 or none says nothing on either side; the counters below then decide alone.
    if (entry.id != 0 && flow.entryID && *flow.entryID != 0 && *flow.entryID != entry.id) return false;
    // Counters only grow: lower ones are those of a new entry on the tuple.
    if (entry.outboundBytes && *entry.outboundBytes < flow.outboundBytes) return false;
    if (entry.inboundBytes && *entry.inboundBytes < flow.inboundBytes) return false;
    // Stored only after the checks passed, so a refused entry changes nothing.
    flow.entryID = entry.id;
    if (entry.outboundBytes) flow.outboundBytes = *entry.outboundBytes;
    if (entry.inboundBytes) flow.inboundBytes = *entry.inboundBytes;
    return true;
}

void FlowReports::close(Table::iterator found, std::vector<NEFilterReport>& reports) {
    reports.push_back(report(*found->second, NEFilterReportEvent::flowClosed));
    followed.erase(found);
}

NEFilterReport FlowReports::report(const Followed& flow, NEFilterReportEvent event) const {
    return NEFilterReport{flow.flow, flow.action, event, flow.inboundBytes, flow.outboundBytes};
}

}  // namespace platform
