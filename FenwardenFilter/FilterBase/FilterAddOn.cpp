/*
 * Supplies what the core gets when an add-on leaves a hook out. None of these bodies reads or
 * keeps state, so they need no lock when called from many threads. Related hooks agree with each
 * other: follows answers false, so no flow is counted and traffic can be empty, just as
 * readsAnswers pairs with answered, and readsNames with wantsName and named. An add-on that
 * overrides the question should override its event too.
 */
#include "FenwardenFilter/FilterBase/FilterAddOn.h"

namespace fenwarden {

bool FilterAddOn::extendedRules() const {
    return false;
}

bool FilterAddOn::yields() const {
    return false;
}

bool FilterAddOn::watchesSites() const {
    return false;
}

bool FilterAddOn::keepsSiteFlows() const {
    return false;
}

std::optional<SiteExit> FilterAddOn::siteExit(const std::vector<std::string>&, const std::optional<std::string>&) {
    return std::nullopt;
}

// The site and the time limit are ignored, since siteExit here has no exit to wait for. The
// callback must not be empty, because calling an empty std::function throws.
void FilterAddOn::whenExitSettled(const std::string&, double, std::function<void()> callback) {
    callback();
}

void FilterAddOn::networkChanged() {}

bool FilterAddOn::followsNetwork() const {
    return false;
}

void FilterAddOn::rulesChanged() {}

bool FilterAddOn::follows(const Connection&, const platform::UUID&) {
    return false;
}

void FilterAddOn::traffic(const platform::UUID&, int64_t, int64_t, bool) {}

void FilterAddOn::wentDirectly(const platform::UUID&, std::optional<Policy::Reason>) {}

void FilterAddOn::started() {}

void FilterAddOn::stopped() {}

bool FilterAddOn::readsAnswers() const {
    return false;
}

void FilterAddOn::answered(const DNSMessage&) {}

bool FilterAddOn::readsNames() const {
    return false;
}

bool FilterAddOn::wantsName(const std::string&) {
    return false;
}

void FilterAddOn::named(const std::string&, const std::string&) {}

bool FilterAddOn::refusesDiscovery(const std::string&) {
    return false;
}

bool FilterAddOn::refusesIntoTunnel(const std::optional<std::string>&, const std::string&) {
    return false;
}

bool FilterAddOn::routeJustMade(const std::string&) {
    return false;
}

std::optional<std::string> FilterAddOn::listedSite(const std::string&) {
    return std::nullopt;
}

void FilterAddOn::wentShared(const std::optional<std::string>&, const std::string&) {}

}  // namespace fenwarden
