/*
 * Connects the questions of a site check to the code that answers them. Each probe is a small
 * closure that forwards its arguments, and the country lookup copies a database entry into the
 * form the checks use.
 */
#include "Fenwarden/ExternalIP/StandardSiteProbes.h"

#include <utility>

#include "Fenwarden/ExternalIP/DaemonAddress.h"
#include "Fenwarden/ExternalIP/FetchHTTPS.h"
#include "Fenwarden/ExternalIP/SiteTrace.h"

namespace fenwarden {

SiteProbes standardSiteProbes(FilterController& filter) {
    SiteProbes probes;
    // traceSite takes the session by reference, so the completion holds a share as well: the
    // session then lives until the answer, even if the probes are destroyed earlier.
    probes.trace = [session = fetchSession()](const std::string& host, AddressAnswer done) {
        traceSite(*session, host, [session, done = std::move(done)](std::optional<std::string> address) {
            done(std::move(address));
        });
    };
    probes.probe = [](const std::string& host, std::vector<Echo> echoes, bool throughTunnel,
                      platform::CancelToken cancel, std::function<void(SiteProbe::Outcome)> done) {
        SiteProbe::measure(host, std::move(echoes), std::nullopt, false, throughTunnel, std::move(done),
                           std::move(cancel));
    };
    probes.byFilter = [&filter](const std::string& host, const std::string& echo, AddressAnswer done) {
        askDaemonAddress(filter, host, echo, std::move(done));
    };
    probes.locate = [](const std::string& address) { return locateAddress(GeoDB::shared(), address); };
    return probes;
}

TunnelExit::Lookup standardExitLookup() {
    return [](bool throughTunnel, AddressAnswer done) {
        SiteProbe::traceHostExit(std::nullopt, throughTunnel, std::move(done));
    };
}

IPInfo locateAddress(const GeoDB* database, const std::string& address) {
    IPInfo info;
    // Set before the lookup, so an address without an entry is still reported.
    info.ip = address;
    // A null database takes the same path as a missing entry.
    const auto entry = database ? database->entry(address) : std::nullopt;
    if (!entry) return info;
    info.country = entry->country;
    info.org = entry->network;
    info.region = entry->region;
    return info;
}

}  // namespace fenwarden
