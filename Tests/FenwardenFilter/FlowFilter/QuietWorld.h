/*
 * Supplies the flow filter's tests and benchmarks with neighbours that know nothing and do
 * nothing, so that a test sets only the facts it is about. One function fills the questions asked
 * about a flow, another the provider's start, stop and save services, and a struct holds the
 * objects that a filter state points to. The functions return plain values whose members the
 * caller replaces before handing them on. The struct differs in that its objects are real ones and
 * are passed by address, so it has to outlive the state that uses them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

namespace fenwarden::testing {

// Flow neighbours of a world where nothing is known: no routes, identities,
// names or proxies, no add-on, and every question answers no. Tests and
// benchmarks replace what their world knows.
inline FlowNeighbours quietWorld() {
    FlowNeighbours none;
    none.interfaceOwning = [](const std::string&, bool) { return std::optional<std::string>(); };
    // Takes the answer set just above, so the order of these lines matters. Replacing one of the
    // two later does not change the other: a test that needs both has to set both.
    none.routed = none.interfaceOwning;
    none.defaultRoute = [](bool) { return std::optional<std::string>(); };
    none.isRealNetwork = [](const std::string&) { return false; };
    none.hasRealHostRoute = none.isRealNetwork;
    // Answers with an identity that has no facts in it, whereas `identityAtOnce` below answers
    // with no identity at all. Callers can tell the two apart.
    none.identify = [](platform::ByteSpan) { return AppIdentity{}; };
    none.isAppleSigned = [](const AppIdentity&) { return false; };
    none.ownTeam = [] { return std::optional<std::string>(); };
    // No process has the ID -1, so no flow with a real process ID is taken for the filter's own.
    none.ownPID = [] { return int32_t(-1); };
    none.holdsTunnel = none.isAppleSigned;
    none.sandboxed = [] { return false; };
    // An empty list says that the process has no known forebears. `rememberedForebears` returns an
    // empty optional instead, which says that nothing is remembered about it.
    none.forebears = [](int32_t, uint64_t) { return std::vector<Forebear>(); };
    none.identityAtOnce = [](platform::ByteSpan) { return std::optional<AppIdentity>(); };
    none.tunnelHoldingKnown = [](const AppIdentity&) { return false; };
    none.rememberedForebears = [](int32_t, uint64_t) { return std::optional<std::vector<Forebear>>(); };
    none.configuredAddOn = [] { return std::shared_ptr<FilterAddOn>(); };
    none.lookedUpNames = [](const std::string&) { return std::vector<std::string>(); };
    // No proxy is found for any combination of the three arguments, so a flow is not attributed to
    // a proxy unless a test replaces this.
    none.findProxy = [](const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&) { return std::optional<ProxyWatch::Found>(); };
    none.noteSelfCheckFlow = [](const std::optional<std::string>&, const std::optional<std::string>&) {};
    none.proxyClientAt = [] { return std::optional<platform::Date>(); };
    none.udpRelayActive = [](bool, platform::Date) { return false; };
    none.proxyNames = [] { return std::set<std::string>(); };
    none.noteProxyHolder = [](const ProxyWatch::Holder&, platform::Date) {};
    none.noteUDPRelay = [](platform::Date) {};
    none.signIn = [](const AppIdentity&, const AppIdentity&) { return std::optional<NetworkSignIn::Found>(); };
    none.processOwner = [](int32_t) { return std::optional<TunnelGuard::Owner>(); };
    none.isLookup = [](const platform::NEFilterSocketFlow&, const Policy&) { return false; };
    none.asker = [](const platform::NEFilterSocketFlow&) { return AppIdentity{}; };
    none.isTunnelApp = none.isAppleSigned;
    none.isSystemResolver = [](const platform::NEFilterSocketFlow&) { return false; };
    none.lookupAsker = [](const platform::NEFilterSocketFlow&) { return Lookups::Asker{}; };
    none.lookupName = [](platform::ByteSpan, bool) { return std::optional<std::string>(); };
    none.refusesDiscovery = [](const std::optional<std::string>&, const std::optional<std::string>&) {
        return false;
    };
    // Here the quiet answer is to allow: the lookup is let through with the reason of a name on no
    // list.
    none.lookupDecision = [](const std::optional<std::string>&, std::optional<Policy::Path>, const Lookups::Asker&) {
        return Policy::Decision::allow(Policy::Reason::unlisted);
    };
    none.lookupVerdict = [](const std::optional<std::string>&, const std::optional<std::string>&,
                            std::optional<Policy::Path>, const Lookups::Asker&) { return false; };
    none.noteQuestion = [](platform::ByteSpan, bool, const platform::UUID&) {};
    none.learnAnswer = none.noteQuestion;
    // The guard admits each opening. A test of guarded flows has to replace this, or no flow is
    // refused here.
    none.flowOpened = [](const TunnelGuard::Opening&) { return TunnelGuard::Admission::pass; };
    none.removeGuardedFlow = [](const platform::UUID&) {};
    none.tunnelAddresses = [] { return std::set<std::string>(); };
    none.interfaceAddresses = [] { return TunnelGuard::Addresses{}; };
    none.sockets = [](int32_t) { return std::vector<FlowNeighbours::Socket>(); };
    // Neither of the two functions is kept or called. False tells the caller that nothing is being
    // held, so it must not wait for a later call.
    none.holdForAnswer = [](const std::string&, double, std::function<bool()>, std::function<void()>) {
        return false;
    };
    return none;
}

// Provider services that do nothing: no start-up or stop work, no system
// rules; blocked events go to `appendToBlockLog`.
inline FilterProvider::Neighbours quietServices(std::function<void(const FilterEvent&)> appendToBlockLog) {
    FilterProvider::Neighbours none;
    none.installNAT64Reader = [] {};
    none.nat64NetworkChanged = [] {};
    // The listeners are discarded, so no route or network change reaches the provider. A test that
    // wants to report one has to replace this and keep them.
    none.watchRoutes = [](TunnelGuard::Listeners) {};
    none.setNativeChanged = [](std::function<void()>) {};
    none.setProxyChanged = [](std::function<void()>) {};
    none.loadGuard = [] { return int64_t(0); };
    none.loadLineage = [] {};
    none.startClientScan = [] {};
    none.flushBlockLog = [] {};
    none.saveNames = [] {};
    none.saveGuard = [] {};
    none.saveLineage = [] {};
    // False for each closed flow, whichever ID and time are given.
    none.guardFlowClosed = [](const platform::UUID&, platform::Date) { return false; };
    none.appendToBlockLog = std::move(appendToBlockLog);
    // The rules are default-made and the argument is ignored, so what was loaded from the guard
    // does not show in them.
    none.buildSystemRules = [](std::optional<int64_t>) { return SystemRules{}; };
    none.rulesApplied = [](bool) { return TunnelGuard::Outcome{}; };
    none.earliestLingering = [] { return std::optional<platform::Date>(); };
    none.startProxySelfCheck = [] {};
    return none;
}

// A store of looked-up names that keeps no file.
class QuietLookedUpNames : public LookedUpNames {
public:
    // The base is built without arguments: no file is named to it here.
    QuietLookedUpNames() = default;
};

// A proxy watch that knows no proxy.
class QuietProxyWatch : public ProxyWatch {
public:
    QuietProxyWatch() = default;
};

// A filter state's services of its own, so that nothing shared needs a
// configured environment; none of them knows or does anything. The default
// route is `defaultRoute`, and only "eth0" is a real network.
struct QuietStateServices {
    // These objects belong to the struct, and `neighbours` hands out their addresses.
    AnswerWait answerWait;
    TunnelGuard tunnelGuard;
    TunnelOwners tunnelOwners;
    ClientScan clientScan;
    QuietLookedUpNames lookedUpNames;
    QuietProxyWatch proxyWatch;

    // Call this on a struct that stays where it is: copying or moving it afterwards leaves the
    // returned pointers aimed at the old object. The block log is the caller's, is not owned here
    // and must live as long as the state.
    FilterState::Neighbours neighbours(BlockLog* blockLog, std::string defaultRoute) {
        FilterState::Neighbours services;
        services.addOn = [] { return std::shared_ptr<FilterAddOn>(); };
        services.answerWait = &answerWait;
        services.tunnelGuard = &tunnelGuard;
        services.tunnelOwners = &tunnelOwners;
        services.clientScan = &clientScan;
        services.lookedUpNames = &lookedUpNames;
        services.proxyWatch = &proxyWatch;
        services.blockLog = blockLog;
        // Captures its own copy of the name, so the argument may end. The bool is ignored, so both
        // of its values get the same route, and an empty name would still count as a route.
        services.defaultRoute = [defaultRoute](bool) { return std::optional<std::string>(defaultRoute); };
        services.isRealNetwork = [](const std::string& name) { return name == "eth0"; };
        services.primaryNativeVPN = [] { return std::optional<std::pair<std::string, std::string>>(); };
        services.ownTeam = [] { return std::optional<std::string>(); };
        // Each owner counts as ended, so whatever depends on a running owner does not last unless
        // a test replaces this.
        services.ownerRuns = [](const TunnelGuard::Owner&) { return false; };
        return services;
    }
};

}  // namespace fenwarden::testing
