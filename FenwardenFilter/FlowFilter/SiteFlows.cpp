// Flows of watched sites kept after the gate let them go: passed in steps of
// about ten seconds of their traffic, each step gated again, so that an open
// connection closes when its site's exit stops meeting the condition.

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;

// One byte is the least to ask for. A step only has to bring the flow back, since keptFlowData
// uses the size and offset of the data and not its contents.
constexpr size_t stepPeek = 1;
constexpr int64_t smallestAllowance = 4096;
constexpr double stepSeconds = 10;
constexpr double shortestElapsed = 0.001;
constexpr int64_t smallFlow = 4096;
constexpr int64_t smallFlowCap = 8192;
constexpr int64_t doublingBelow = 4194304;
constexpr int64_t largestAllowance = 8388608;

// Passes the count bytes already in hand and 4096 more before the first step. With 517 bytes in
// hand the pass is 4613. The count must not be negative, because it is cast to an unsigned size.
NEFilterDataVerdict keptVerdict(int64_t count) {
    return NEFilterDataVerdict(static_cast<size_t>(count) + smallestAllowance, stepPeek);
}

}  // namespace

// Only a blocking filter keeps flows, as a kept flow is there to be closed later. The last line
// repeats the exemptions of siteGate, for which the gate would answer free at every step.
bool FilterProvider::mayKeep(const Connection& c, Policy::Reason reason, const std::vector<std::string>& names) {
    if (!addOn || !(addOn->watchesSites() || addOn->keepsSiteFlows())) return false;
    if (!state.blocks() || names.empty() || isExempt(reason)) return false;
    return !c.builder && !c.app.isOwn(flowNeighbours.ownTeam()) && !c.dns && !(c.ip && Policy::isLocal(*c.ip));
}

// Returns nullopt both when the flow may not be kept and when the store does not take it. The
// callers shown then allow the flow for good, so it is not gated again.
std::optional<NEFilterDataVerdict> FilterProvider::keepSiteFlow(const Connection& c, Policy::Reason reason,
                                                                const std::vector<std::string>& names,
                                                                const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                                int64_t sent, int64_t count, std::optional<SiteWay> way) {
    if (!mayKeep(c, reason, names)) return std::nullopt;
    // The time and sent are the zero point of the later rate: keptFlowData measures traffic and
    // elapsed time from here, not from the start of the connection.
    SiteFlow entry{c, reason, names, uptime(), sent, way};
    bool stored = false;
    {
        std::lock_guard guard(siteFlowLock);
        stored = siteFlows.add(std::move(entry), flow->identifier(), uptime());
    }
    if (!stored) return std::nullopt;
    return keptVerdict(count);
}

// Only an allowed decision is kept. A hidden connection is gated by all its names, since its host
// name alone does not settle which site it reaches.
NEFilterDataVerdict FilterProvider::keepVerifiedFlow(const Pending& pending,
                                                     const std::shared_ptr<platform::NEFilterFlow>& flow, int64_t sent,
                                                     int64_t count, std::optional<SiteWay> way) {
    const auto& c = pending.c;
    if (c.decision.verdict != Policy::Decision::Verdict::allow) return NEFilterDataVerdict::allow();
    const auto names = c.hidden ? allNames(c) : gateNames(c);
    return keepSiteFlow(c, c.decision.reason, names, flow, sent, count, way).value_or(NEFilterDataVerdict::allow());
}

// Runs once for each step of a kept flow: gates it again, then either closes it or grants the next
// allowance. siteFlow is still read after forget(), so it must not refer into siteFlows.entries.
NEFilterDataVerdict FilterProvider::keptFlowData(const SiteFlow& siteFlow,
                                                 const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t offset,
                                                 platform::ByteSpan data) {
    const auto& id = flow->identifier();
    const auto forget = [&] {
        std::lock_guard guard(siteFlowLock);
        siteFlows.entries.erase(id);
    };
    if (!state.blocks() || !addOn || !(addOn->watchesSites() || addOn->keepsSiteFlows())) {
        forget();
        return NEFilterDataVerdict::allow();
    }
    const SiteGate gate = siteGate(siteFlow.c, siteFlow.reason, siteFlow.names, siteFlow.way);
    // Only a refusal closes an open connection. While the exit is being measured again, or when
    // the answer depends on the route, the flow goes on to its next step.
    if (gate.kind == SiteGate::Case::close && gate.verdict->refuses()) {
        forget();
        log.info("site: open connection closed");
        const auto socketFlow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
        // True means the filter is no longer blocking, which can change after the check above; the
        // forgotten flow is then allowed for good.
        return logSiteVerdict(siteFlow.c, gate.exit->site, *gate.verdict, socketFlow, std::nullopt, nullptr)
                   ? NEFilterDataVerdict::allow()
                   : NEFilterDataVerdict::drop();
    }
    const double now = uptime();
    const int64_t allowance = passAllowance(flowbytes::dataEnd(offset, data.size()) - siteFlow.sent, now - siteFlow.at);
    {
        std::lock_guard guard(siteFlowLock);
        touchSiteFlowLocked(id, now);
    }
    // The pass counts from the start of the data in hand, so its size is added to leave the whole
    // allowance for bytes still to come.
    return NEFilterDataVerdict(static_cast<size_t>(allowance) + data.size(), stepPeek);
}

// The caller holds siteFlowLock. An entry removed in the meantime is not created again.
void FilterProvider::touchSiteFlowLocked(const platform::UUID& flow, double now) {
    if (const auto found = siteFlows.entries.find(flow); found != siteFlows.entries.end()) found->second.since = now;
}

// Projects the average rate since keeping onto ten seconds, between 4096 bytes and a cap. 100000
// bytes in 20 seconds give 50000; in 1 second they give 1000000, cut to the cap of 200000.
int64_t FilterProvider::passAllowance(int64_t sent, double elapsed) {
    // Zero or negative counts become one byte, and the shortest elapsed time prevents a division
    // by zero.
    const double bytes = sent < 2 ? 1 : static_cast<double>(sent);
    const double rate = bytes * stepSeconds / std::max(elapsed, shortestElapsed);
    // The cap has no jumps: twice 4096 is 8192, and doubling ends where it reaches 8388608. A
    // burst can therefore at most about double what has passed before the next gate.
    const int64_t cap = sent <= smallFlow ? smallFlowCap : sent < doublingBelow ? 2 * sent : largestAllowance;
    if (rate <= static_cast<double>(smallestAllowance)) return smallestAllowance;
    return static_cast<int64_t>(std::min(rate, static_cast<double>(cap)));
}

}  // namespace fenwarden
