// Connections opened during a timed pause of blocking: watched with a
// one-byte peek, passed in growing chunks while the pause lasts, and decided
// again at their next bytes once blocking is back.

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using Verdict = Policy::Decision::Verdict;

}  // namespace

// Nullopt leaves the flow to the caller's ordinary course. It is also the answer when the table
// does not take the entry, so a flow is watched only with an entry behind it.
std::optional<platform::NEFilterNewFlowVerdict> FilterProvider::watchPausedFlow(
    const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    if (c.path == Policy::Path::tunnel || c.app.isOwn(flowNeighbours.ownTeam()) || c.dns ||
        (c.ip && Policy::isLocal(*c.ip)) || !state.pausedForAWhile()) {
        return std::nullopt;
    }
    const PausedFlow entry{flow->remoteHostname(), uptime(), 0};
    bool stored = false;
    {
        std::lock_guard guard(pausedFlowLock);
        stored = pausedFlows.add(entry, flow->identifier(), uptime());
    }
    if (!stored) return std::nullopt;
    // Inbound data is not filtered; one outbound byte is enough to bring the flow to
    // pausedFlowData.
    return platform::NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
}

NEFilterDataVerdict FilterProvider::pausedFlowData(const std::optional<std::string>& host, int64_t sent,
                                                   const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                   uint64_t offset, double at, platform::ByteSpan bytes) {
    const auto& id = flow->identifier();
    const int64_t end = flowbytes::dataEnd(offset, bytes.size());
    // Blocking is back: the entry goes first, then the flow is classified afresh with the host
    // name kept from its opening.
    if (state.blocks()) {
        {
            std::lock_guard guard(pausedFlowLock);
            pausedFlows.entries.erase(id);
        }
        const Connection c = classify(*flow, host, false, false, std::nullopt);
        switch (c.decision.verdict) {
            case Verdict::block:
            case Verdict::refuse:
                log.info("pause over: a connection opened in it closed");
                return loggedVerdict(c);
            case Verdict::wait: return NEFilterDataVerdict::allow();
            case Verdict::allow: break;
        }
        const auto names = c.hidden ? allNames(c) : gateNames(c);
        return keepSiteFlow(c, c.decision.reason, names, flow, end, flowbytes::dataEnd(0, bytes.size()), std::nullopt)
            .value_or(NEFilterDataVerdict::allow());
    }
    if (state.pausedForAWhile()) {
        const double now = uptime();
        // The allowance rests on what went out since the last look and how long that took: with
        // 1000 sent at 10.0 s and an end of 5000 at 12.0 s, passAllowance gets 4000 bytes and 2.0
        // s.
        const int64_t allowance = passAllowance(end - sent, now - at);
        {
            std::lock_guard guard(pausedFlowLock);
            // An entry removed in the meantime is not put back; an existing one gets the new time
            // and end as the next baseline.
            if (pausedFlows.entries.contains(id)) pausedFlows.insert(PausedFlow{host, now, end}, id, now);
        }
        return NEFilterDataVerdict(bytes.size() + static_cast<size_t>(allowance), 1);
    }
    // Neither blocking nor a timed pause: the flow passes for good and needs no entry.
    std::lock_guard guard(pausedFlowLock);
    pausedFlows.entries.erase(id);
    return NEFilterDataVerdict::allow();
}

}  // namespace fenwarden
