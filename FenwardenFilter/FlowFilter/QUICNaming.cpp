// QUIC flows to watched sites: their first datagrams are collected until the
// Initial's ClientHello names the server, and the site gate runs with that
// name. Nothing of the flow reaches the network meanwhile.

#include <algorithm>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenRules/Wire/QUICInitial.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;

constexpr size_t collectedMost = 16384;
// Bounds the waiting even when deliveries are empty and the collection never reaches its size
// limit.
constexpr int64_t deliveriesMost = 8;
constexpr size_t datagramPeek = 16384;

}  // namespace

platform::NEFilterNewFlowVerdict FilterProvider::startQUICNaming(const Connection& c, Policy::Reason reason,
                                                                 const platform::NEFilterFlow& flow) {
    {
        std::lock_guard guard(quicLock);
        // The reason is kept beside the connection because the gate and the booking need it later,
        // when nameQUIC has the name.
        quicNaming.insert(QUICNaming{c, reason, {}, 0}, flow.identifier(), uptime());
    }
    return platform::NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, datagramPeek);
}

// Each round reads the whole collection from its start, since a ClientHello may be spread over
// several datagrams.
NEFilterDataVerdict FilterProvider::nameQUIC(const QUICNaming& naming,
                                             const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                             platform::ByteSpan data, uint64_t offset) {
    const Connection& c = naming.c;
    // A host that passed or lost bytes may show an offset past the collection.
    const auto before = static_cast<ptrdiff_t>(std::min<uint64_t>(offset, naming.datagrams.size()));
    // Nothing has passed, so a delivery may repeat earlier bytes; the offset tells how many to
    // keep. With 1200 collected, 1200 more at offset 1200 make 2400, while 2400 at offset 0
    // replace the old ones and also make 2400.
    platform::Bytes collected(naming.datagrams.begin(), naming.datagrams.begin() + before);
    collected.insert(collected.end(), data.begin(), data.end());
    const int64_t count = naming.count + 1;
    const auto reading = QUICInitial::read(collected);
    // Nothing collected yet counts only as a delivery.
    const bool unfinished = collected.empty() || reading.kind == QUICInitial::Reading::Kind::partial;
    // At 16384 bytes or the eighth delivery the waiting ends, and the gate decides with whatever
    // was read.
    if (unfinished && collected.size() < collectedMost && count < deliveriesMost) {
        std::lock_guard guard(quicLock);
        quicNaming.insert(QUICNaming{c, naming.reason, std::move(collected), count}, flow->identifier(), uptime());
        return NEFilterDataVerdict(0, datagramPeek);
    }
    takeStart(flow->identifier());

    // Left empty when no name was read, which the gate is told as such and which makes gateNames
    // supply the names further down.
    std::optional<std::vector<std::string>> names;
    if (reading.kind == QUICInitial::Reading::Kind::hello && reading.name) {
        names.emplace();
        // With a hidden name, the names looked up for the address come first and the one read is
        // added only if missing.
        if (reading.hidden && c.ip) *names = flowNeighbours.lookedUpNames(canonicalAddress(*c.ip).value_or(*c.ip));
        if (std::find(names->begin(), names->end(), *reading.name) == names->end()) names->push_back(*reading.name);
    }
    const SiteGate gate = siteGate(c, naming.reason, names, std::nullopt);
    const bool free = gate.kind == SiteGate::Case::free;
    log.debug("site: QUIC %{public}s %{private,mask.hash}s %{public}s", names ? "named" : "unnamed",
              names ? names->front() : std::string("-"), free ? "free" : "watched");
    // A watched flow is dropped only while blocking is on; otherwise it is booked and kept like a
    // free one.
    if (!free && state.blocks()) {
        matchCarrier(c, *flow);
        return NEFilterDataVerdict::drop();
    }
    bookAllowed(naming.reason, c);
    const auto kept = keepSiteFlow(c, naming.reason, names ? *names : gateNames(c), flow,
                                       flowbytes::dataEnd(offset, data.size()), flowbytes::dataEnd(0, data.size()),
                                       std::nullopt);
    return guardedVerdict(withReports(kept.value_or(NEFilterDataVerdict::allow()), c, *flow), naming.reason, c, flow,
                          [] { return NEFilterDataVerdict::drop(); }, [] { return NEFilterDataVerdict::pause(); });
}

}  // namespace fenwarden
