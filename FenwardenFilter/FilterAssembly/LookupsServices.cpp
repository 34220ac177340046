// The lookups' standard services: the shared filter state, the flow
// filter's reading of tokens and the network watch's stores. They reach up
// to the filter state and the flow filter, so they are put together here.

#include "FenwardenFilter/NetworkWatch/Lookups.h"

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FlowFilter/Connection.h"
#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"
#include "FenwardenFilter/NetworkWatch/AskedQuestions.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"
#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// The flow filter's own reading of tokens and lineage.
const FlowNeighbours& flowFilterNeighbours() {
    // Built on the first call and kept until the process ends. The language makes that first
    // construction safe across threads, and both token services below share the one instance.
    static const FlowNeighbours neighbours = FlowNeighbours::standard();
    return neighbours;
}

}  // namespace

// Only fills a table: none of the stores is touched while it is built. The lambdas capture nothing
// and fetch the shared instance at each call, so a lookup reads the policy, settings and clock as
// they are then, and copies of the table all reach the same stores.
Lookups::Services Lookups::Services::standard() {
    Services services;
    services.policy = [] { return FilterState::shared().currentPolicy(); };
    services.blocks = [] { return FilterState::shared().blocks(); };
    services.addOn = [] { return FilterEnvironment::addOn(); };
    services.clientDecision = [](const AppIdentity& app, bool tunnelApp) {
        return FilterState::shared().clientDecision(app, tunnelApp);
    };
    services.askClientState = [](const AppIdentity& app) { FilterState::shared().clientState(app); };
    // Methods named with Locked are reached through withLock throughout this table, so the state's
    // lock is held while they run. Keep to that when adding a service, and keep the work inside
    // the callback short, as other users of the state wait for it.
    services.isRecordedTunnelApp = [](const AppIdentity& app) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.isTunnelAppLocked(app); });
    };
    services.hasVPNTransport = [](const std::string& prefix) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.hasVPNTransportLocked(prefix); });
    };
    services.isKnownClient = [](const std::string& key) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.isKnownClientLocked(key); });
    };
    // The sandbox setting is read afresh for every question and handed in together with the shared
    // tunnel owners, so the identity itself needs no access to either.
    services.holdsTunnel = [](const AppIdentity& app) {
        return app.holdsTunnel(FilterEnvironment::current().sandboxed, TunnelOwners::shared());
    };
    services.ownTeam = [] { return AppIdentity::ownTeam(); };
    services.identify = [](const std::optional<platform::Bytes>& token) { return AppIdentity::fromToken(token); };
    services.separateAppToken = [](const platform::NEFilterSocketFlow& flow, const AppIdentity& sender) {
        // Unlike a DNS flow's own facts, a lookup is judged for the client a system program asks for.
        return Connection::identities(flow, sender, false, flowFilterNeighbours());
    };
    services.forebears = [](platform::ByteSpan token) { return Connection::forebearsOf(token, flowFilterNeighbours()); };
    services.inherits = [] { return FilterState::shared().inherits(); };
    services.isAllowedClient = [](const std::string& key) { return FilterState::shared().isAllowedClient(key); };
    services.isRecentAlias = [](const std::string& name) { return FilterState::shared().isRecentAlias(name); };
    services.noteAliases = [](const std::vector<std::string>& names) {
        // The true carries no meaning: it is the callback's result, and it is dropped here. The
        // names are captured by reference, which is enough because they are used before withLock
        // returns.
        FilterState::shared().withLock([&](FilterState& state) {
            state.noteAliasesLocked(names);
            return true;
        });
    };
    services.noteSignInBlocked = [] { FilterState::shared().noteSignInBlocked(std::nullopt); };
    services.noteLookupPast = [] {
        FilterState::shared().withLock([](FilterState& state) {
            state.noteLookupPastLocked();
            return true;
        });
    };
    services.rememberEvent = [](const FilterEvent& event) {
        FilterState::shared().withLock([&](FilterState& state) {
            state.rememberLocked(event);
            return true;
        });
    };
    services.appendToBlockLog = [](const FilterEvent& event) { BlockLog::shared().append(event); };
    // Two conditions have to hold: a sign-in program was found for this app and sender, and the
    // part found is the check. No match, or a match with another part, gives false.
    services.isSignInCheck = [](const AppIdentity& app, const AppIdentity& sender) {
        const auto found = NetworkSignIn::found(app, sender);
        return found && found->part == NetworkSignIn::Found::Part::check;
    };
    services.isServer = [](const std::string& address) { return NetworkSettings::shared().isServer(address); };
    services.isGlobalServer = [](const std::string& address) {
        return NetworkSettings::shared().isGlobalServer(address);
    };
    services.defaultIsTunnel = [] { return RouteProbe::shared().defaultIsTunnel(); };
    // The guard's lock is held just long enough to copy the time out. The lambda returns by value,
    // so the copy is made before the lock is released and the caller never reads the field
    // unguarded.
    services.tunnelsChangedAt = [] {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard hold(guard.lock);
        return guard.tunnelsChangedAt;
    };
    // Uptime and date are separate services and not interchangeable: the date can jump when the
    // system's clock is set, so a span measured with one must not be compared with the other.
    services.uptime = [] { return platform::Clock::current().uptime(); };
    services.now = [] { return platform::Clock::current().now(); };
    // Noting a question and checking an answer have to reach the same AskedQuestions instance,
    // with the flow passed both times. The caller supplies the time, so this store is not given a
    // second clock reading of its own.
    services.noteAsked = [](const DNSMessage& message, const platform::UUID& flow, platform::Date at) {
        AskedQuestions::shared().note(message, flow, at);
    };
    services.answered = [](const DNSMessage& message, const platform::UUID& flow, platform::Date now) {
        return AskedQuestions::shared().answered(message, flow, now);
    };
    services.rememberNames = [](const std::vector<std::string>& addresses, const std::string& name) {
        LookedUpNames::shared().remember(addresses, name);
    };
    return services;
}

}  // namespace fenwarden
