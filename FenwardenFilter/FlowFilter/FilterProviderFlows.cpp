// The provider's flow steps that are declared ahead of their own issues. Each
// answers what its callers take as "nothing to do here": flows are allowed
// unseen, nothing is held, named, kept or gated, and no table is written.

#include "FenwardenFilter/FlowFilter/FilterProvider.h"

namespace fenwarden {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

// --- Held and paused flows.

std::optional<NEFilterNewFlowVerdict> FilterProvider::watchPausedFlow(
    const Connection&, const std::shared_ptr<platform::NEFilterSocketFlow>&) {
    // An empty optional is no verdict at all, unlike an allow verdict: the choice for the flow
    // stays with the caller, which has to test the result before using it.
    return std::nullopt;
}

NEFilterDataVerdict FilterProvider::pausedFlowData(const std::optional<std::string>&, int64_t,
                                                   const std::shared_ptr<platform::NEFilterSocketFlow>&, uint64_t,
                                                   double, platform::ByteSpan) {
    // The return type has no empty state, so a verdict is due even when there is nothing to
    // decide. Allowing here covers the rest of the flow too, not just the bytes at hand.
    return NEFilterDataVerdict::allow();
}

// --- Site gate.

FilterProvider::SiteGate FilterProvider::siteGate(const Connection&, Policy::Reason,
                                                  const std::optional<std::vector<std::string>>&,
                                                  std::optional<SiteWay>) {
    // The gate is value-initialised, so its answer for every connection and reason is whatever the
    // defaults of SiteGate say. Changing those defaults changes the result here.
    return SiteGate{};
}

std::optional<NEFilterNewFlowVerdict> FilterProvider::siteVerdict(const Connection&, Policy::Reason,
                                                                  const std::shared_ptr<platform::NEFilterSocketFlow>&,
                                                                  bool) {
    // No verdict is given whatever the flag says, and the flow is neither stored nor changed.
    return std::nullopt;
}

std::optional<NEFilterDataVerdict> FilterProvider::siteDataVerdict(const Connection&, Policy::Reason,
                                                                   const std::shared_ptr<platform::NEFilterSocketFlow>&,
                                                                   platform::ByteSpan, std::optional<platform::Date>,
                                                                   bool, bool) {
    // Empty rather than allow: an allow verdict would end the filtering of the flow, while an
    // empty result lets the caller go on to its own decision about these bytes.
    return std::nullopt;
}

bool FilterProvider::logSiteVerdict(const Connection&, const std::string&, const SiteExit::Verdict&,
                                    const std::shared_ptr<platform::NEFilterSocketFlow>&, std::optional<bool>,
                                    const FilterState::Carrier*) {
    // True holds for every verdict passed in. The carrier pointer is never dereferenced, so null
    // is accepted.
    return true;
}

// Stores no time, so a later takeStart with the same id still comes back empty.
void FilterProvider::markStart(const platform::UUID&) {}

// Empty for every id, marked or not. A caller that measures a duration from the start needs a path
// for having none.
std::optional<platform::Date> FilterProvider::takeStart(const platform::UUID&) {
    return std::nullopt;
}

void FilterProvider::checkNetwork() {}

bool FilterProvider::isResolverName(const std::string&) {
    // False for every name, the empty string included, so no name gets treatment reserved for
    // resolvers on the strength of this answer.
    return false;
}

std::vector<std::string> FilterProvider::gateNames(const Connection&) {
    // An empty list, not a list with an empty name: a loop over it does nothing, but taking its
    // first element would be undefined.
    return {};
}

std::vector<std::string> FilterProvider::allNames(const Connection&) {
    return {};
}

std::vector<std::string> FilterProvider::markNames(const Connection&) {
    return {};
}

// --- QUIC flow naming.

NEFilterDataVerdict FilterProvider::nameQUIC(const QUICNaming&, const std::shared_ptr<platform::NEFilterSocketFlow>&,
                                             platform::ByteSpan, uint64_t) {
    // The bytes are not read, so an empty or partial span gets the same answer as a full one.
    return NEFilterDataVerdict::allow();
}

// --- Held for the client's route.

NEFilterDataVerdict FilterProvider::holdForClientRoute(const Connection&,
                                                       const std::shared_ptr<platform::NEFilterSocketFlow>&,
                                                       platform::ByteSpan, std::optional<platform::Date>,
                                                       const SiteExit&) {
    // The verdict is final and not a pause, so no later resume is owed for a flow that went
    // through here.
    return NEFilterDataVerdict::allow();
}

// Takes no copy of the shared pointer, so the call does not extend the life of the flow.
void FilterProvider::hold(const Pending&, const std::shared_ptr<platform::NEFilterFlow>&, bool, int64_t, int64_t) {}

// Resumes nothing for either value of the flag, which matches hold keeping no flow under any id.
void FilterProvider::resolveHeld(const platform::UUID&, bool) {}

void FilterProvider::noteCarried(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                 const FilterState::Carrier*) {}

// Takes no lock itself. Empty for every id, so repeated calls for one flow are harmless.
std::optional<FilterProvider::Holding> FilterProvider::takeHoldingLocked(const platform::UUID&) {
    return std::nullopt;
}

void FilterProvider::wentDirect(const Pending&, const std::shared_ptr<platform::NEFilterFlow>&) {}

std::vector<std::string> FilterProvider::pendingNames(const Pending&) {
    return {};
}

// --- Kept site flows.

std::optional<NEFilterDataVerdict> FilterProvider::keepSiteFlow(const Connection&, Policy::Reason,
                                                                const std::vector<std::string>&,
                                                                const std::shared_ptr<platform::NEFilterFlow>&, int64_t,
                                                                int64_t, std::optional<SiteWay>) {
    // Empty leaves the verdict to the caller, whereas keepVerifiedFlow has to return one and
    // answers allow.
    return std::nullopt;
}

NEFilterDataVerdict FilterProvider::keepVerifiedFlow(const Pending&, const std::shared_ptr<platform::NEFilterFlow>&,
                                                     int64_t, int64_t, std::optional<SiteWay>) {
    return NEFilterDataVerdict::allow();
}

NEFilterDataVerdict FilterProvider::keptFlowData(const SiteFlow&, const std::shared_ptr<platform::NEFilterFlow>&,
                                                 uint64_t, platform::ByteSpan) {
    // Neither the offset nor the bytes affect the answer, and the record of the flow is left as it
    // was.
    return NEFilterDataVerdict::allow();
}

void FilterProvider::touchSiteFlowLocked(const platform::UUID&, double) {}

int64_t FilterProvider::passAllowance(int64_t, double) {
    // Zero for every input, negative ones included, so a caller must not divide by the result.
    return 0;
}

}  // namespace fenwarden
