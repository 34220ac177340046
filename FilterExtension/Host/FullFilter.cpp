/*
 * Connects the filter core's hooks and the control server's calls to the services around them:
 * split routes, the site watch, traffic statistics and the sibling's watch, all reached through
 * `neighbours`. A new connection is sorted into a route, opened in the statistics under its flow
 * id, and later counted or re-routed by that same id. Control calls answer with encoded records,
 * the slower ones from the global queue. Those jobs hold a plain `this`, so the filter has to
 * outlive them.
 */
#include "FilterExtension/Host/FullFilter.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FlowFilter/Connection.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/Lineage.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FilterExtension/Host/TamselWatch.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "FilterExtension/SiteWatch/RealNetworks.h"
#include "FilterExtension/SiteWatch/SiteExitWatch.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "FilterExtension/Statistics/OpenConnections.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using Route = TrafficReport::Route;
using Verdict = Policy::Decision::Verdict;
using Reason = Policy::Reason;

// The waiting time for a real network before the exit address is measured.
constexpr double realNetworkWait = 1.0;

template <typename Record>
platform::Bytes documentOf(const Record& record) {
    const std::string text = encodeRecord(record);
    return platform::Bytes(text.begin(), text.end());
}

// Both parts must match: a flow refused with the reason `local` is not allowed for `local`, and
// goes on to the later checks in `route`.
bool allowedFor(const Policy::Decision& decision, Reason reason) {
    return decision.verdict == Verdict::allow && decision.reason == reason;
}

std::optional<TrafficReport::ProgramFile> programFile(const AppIdentity& program) {
    // The program's own team wins over its app's. The record is left out only when neither a path
    // nor a team is known.
    auto team = program.team ? program.team : program.appTeam;
    if (!program.path && !team) return std::nullopt;
    return TrafficReport::ProgramFile{program.path, std::move(team)};
}

// Forwards each request to the process-wide service at the moment of the call, so making this
// object brings none of them to life. `FullFilter` sees only the interface and can be given other
// neighbours.
class StandardNeighbours final : public FullFilter::Neighbours {
public:
    SplitRoutes& splitRoutes() override { return SplitRoutes::shared(); }
    SiteExitWatch& siteWatch() override { return SiteExitWatch::shared(); }
    OpenConnections& statistics() override { return OpenConnections::shared(); }
    TamselWatch& tamsel() override { return TamselWatch::shared(); }
    RealNetworks& realNetworks() override { return RealNetworks::shared(); }

    FilterConfig configuration() override { return FilterState::shared().settings(); }
    void adopt(const std::vector<SecureConnectionApp>& apps) override { FilterState::shared().adopt(apps); }
    std::optional<std::string> defaultRoute(bool fresh) override { return RouteProbe::shared().defaultRoute(fresh); }
    bool isTunnel(const std::string& interface) override { return RouteProbe::shared().isTunnel(interface); }
    bool defaultIsTunnel() override { return RouteProbe::shared().defaultIsTunnel(); }
    bool hasTunnel() override { return TunnelGuard::shared().hasTunnel(); }
    std::vector<std::string> lookedUpNames(const std::string& address) override {
        return LookedUpNames::shared().names(address);
    }
    std::optional<std::string> country(const std::string& ip) override {
        const GeoDB* database = GeoDB::shared();
        // Without a database the country is simply unknown; the connection is still counted.
        return database ? database->country(ip) : std::nullopt;
    }
    std::vector<LaunchedProgram> launchedPrograms(const LaunchedQuery& query) override {
        return Lineage::programs(query);
    }
    void exitAddress(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
                     AddressCompletion completion) override {
        SiteProbe::measure(site, std::move(echoes), std::move(interface), true, false,
                           [completion = std::move(completion)](SiteProbe::Outcome outcome) {
                               // An address is passed on only from a definite outcome; whatever
                               // else the probe ends with becomes `nullopt`, which
                               // `externalAddress` turns into an empty reply.
                               if (outcome.isDefinite()) return completion(std::move(outcome.address));
                               completion(std::nullopt);
                           });
    }
};

}  // namespace

FullFilter::Neighbours& FullFilter::Neighbours::standard() {
    static Neighbours* const instance = new StandardNeighbours;  // lives as long as the process
    return *instance;
}

FullFilter::FullFilter(Neighbours& neighbours) : neighbours(neighbours) {}

std::shared_ptr<FullFilter> FullFilter::shared() {
    // Never freed, because jobs on the global queue may still use the raw `this` they captured
    // while the process exits.
    static const auto* const instance =
        new std::shared_ptr<FullFilter>(std::make_shared<FullFilter>(Neighbours::standard()));
    return *instance;
}

// MARK: Routes

Route FullFilter::directRoute(const Policy::Decision& decision) {
    // Only an allowed flow gets a finer direct route. Allowed as `listed` it becomes
    // `directListed`, while a refusal with the same reason stays plain `direct`.
    if (decision.verdict != Verdict::allow) return Route::direct;
    switch (decision.reason) {
        case Reason::listed:
        case Reason::shared:
            return Route::directListed;
        case Reason::signIn:
            return Route::directSignIn;
        default:
            return Route::direct;
    }
}

// The first match wins, so the order of the checks matters: a proxy's holder, then the decision's
// reason, then the path. `nullopt` means that the connection is not counted at all, and `follows`
// then returns false.
std::optional<Route> FullFilter::route(const Connection& connection) {
    const auto& decision = connection.decision;
    // A connection to a proxy is judged by who holds the proxy, before its reason or path is
    // looked at. For a client, only traffic that really goes through the proxy is `secure`; an
    // `internet` holder is treated as a direct connection, with the decision's reason choosing the
    // kind.
    if (connection.proxy) {
        switch (connection.proxy->holder.kind) {
            case ProxyWatch::Holder::Kind::client:
                return connection.throughProxy ? Route::secure : Route::proxy;
            case ProxyWatch::Holder::Kind::internet:
                return directRoute(decision);
            default:
                return Route::proxy;
        }
    }
    // These reasons come before the path, so a local flow stays `local` even if its path is the
    // tunnel, and allowed DNS is left out of the count whichever way it goes.
    if (allowedFor(decision, Reason::local)) return Route::local;
    if (allowedFor(decision, Reason::dns)) return std::nullopt;
    if (allowedFor(decision, Reason::signIn)) return Route::directSignIn;
    // The path is optional here, and an unset one compares unequal to `tunnel`. A builder's flow
    // without a known path is therefore `secureServer`, and does not reach `routeWithoutPath`.
    if (connection.builder) return connection.path == Policy::Path::tunnel ? Route::secure : Route::secureServer;
    if (!connection.path) return routeWithoutPath(connection);
    switch (*connection.path) {
        case Policy::Path::tunnel:
            return Route::secure;
        case Policy::Path::transport:
            return Route::secureServer;
        case Policy::Path::direct:
            return directRoute(decision);
    }
    return std::nullopt;
}

// Works out the route from the network's state when the decision came without a path. A known
// address is judged by its outgoing interface alone: through a tunnel it is `secure`, and with
// another or no interface it is not counted. Without an address, the default route and the
// presence of a tunnel have to do.
std::optional<Route> FullFilter::routeWithoutPath(const Connection& connection) {
    if (connection.ip) {
        if (connection.out && neighbours.isTunnel(*connection.out)) return Route::secure;
        return std::nullopt;
    }
    if (neighbours.defaultIsTunnel()) return Route::secure;
    const bool refuses = connection.decision.verdict != Verdict::allow;
    const bool tunnelUp = neighbours.hasTunnel();
    // Reached when the default route is no tunnel. With a tunnel up elsewhere the way is
    // uncertain, so nothing is counted, allowed or not. With none, a refused flow is `direct`, and
    // an allowed one is sorted by its reason, such as `signIn` to `directSignIn`.
    if (refuses || tunnelUp) return tunnelUp ? std::nullopt : std::optional(Route::direct);
    return directRoute(connection.decision);
}

// MARK: Hooks

bool FullFilter::extendedRules() const { return true; }

bool FullFilter::yields() const { return neighbours.tamsel().protecting(); }

bool FullFilter::watchesSites() const {
    SiteExitWatch& watch = neighbours.siteWatch();
    // The settings belong to the watch and are read under its lock. The lock is released on
    // return, which `networkChanged` relies on before it calls the watch.
    std::lock_guard guard(watch.lock);
    return !watch.settings.sites.empty();
}

bool FullFilter::keepsSiteFlows() const { return true; }

std::optional<SiteExit> FullFilter::siteExit(const std::vector<std::string>& names,
                                             const std::optional<std::string>& tunnel) {
    return neighbours.siteWatch().siteExit(names, tunnel);
}

void FullFilter::whenExitSettled(const std::string& site, double within, std::function<void()> callback) {
    neighbours.siteWatch().whenExitSettled(site, within, std::move(callback));
}

void FullFilter::networkChanged() {
    // The watch takes its own lock to note the change: ask first, let go, then tell.
    if (watchesSites()) neighbours.siteWatch().networkChanged();
    neighbours.splitRoutes().changed();
}

bool FullFilter::followsNetwork() const {
    return neighbours.splitRoutes().hasTimer();
}

void FullFilter::rulesChanged() {
    const FilterConfig config = neighbours.configuration();
    OpenConnections& statistics = neighbours.statistics();
    // A change of the counting settings can hand back records not yet saved; they are written
    // here, or they would be lost with the returned value.
    if (auto unsaved = statistics.setCounting(config.trafficStatistics, config.addressStatistics)) {
        statistics.save(std::move(*unsaved));
    }
    neighbours.splitRoutes().changed();
}

// Returns whether the flow is to be followed. A connection with no countable route is turned away
// before anything is recorded.
bool FullFilter::follows(const Connection& connection, const platform::UUID& flow) {
    const auto counted = route(connection);
    if (!counted) return false;
    const platform::Date now = platform::Clock::current().now();
    const AppIdentity& program = connection.program;
    TrafficReport::Connection followed;
    // The first known name is used: bundle, then identifier, then path. A program with only the
    // path `/usr/bin/curl` is listed under that path, and one with none of them as "?".
    followed.app = program.bundle.value_or(program.identifier.value_or(program.path.value_or("?")));
    followed.address = connection.host.value_or(connection.ip.value_or("?"));
    followed.route = *counted;
    followed.opened = now;
    followed.file = programFile(program);
    // Looked up only for a connection that leaves the local network and has an address; one known
    // by host name alone gets no country.
    if (*counted != Route::local && connection.ip) followed.country = neighbours.country(*connection.ip);
    // The flow id is the key: `traffic` and `wentDirectly` pass the same id to reach this entry.
    neighbours.statistics().opened(std::move(followed), flow, now);
    return true;
}

void FullFilter::traffic(const platform::UUID& flow, int64_t sent, int64_t received, bool closed) {
    neighbours.statistics().count(flow, sent, received, closed);
}

void FullFilter::wentDirectly(const platform::UUID& flow, std::optional<Policy::Reason> reason) {
    // The bare reason is wrapped in an allowing decision so that it goes through the same mapping
    // as in `route`: `shared` gives `directListed`, and no reason gives plain `direct`.
    const Route route = reason ? directRoute(Policy::Decision::allow(*reason)) : Route::direct;
    neighbours.statistics().wentDirectly(flow, route, platform::Clock::current().now());
}

void FullFilter::started() { neighbours.splitRoutes().started(); }

void FullFilter::stopped() {
    // No more traffic is reported once the filter has stopped, so connections still open are
    // closed in the statistics here.
    neighbours.statistics().closeAll();
    neighbours.splitRoutes().stopped();
}

bool FullFilter::readsAnswers() const {
    SplitRoutes& routes = neighbours.splitRoutes();
    // Either is enough: answers are also read while the routes are still settling, even if there
    // is no plan at that moment.
    return routes.hasPlan() || routes.isSettling();
}

void FullFilter::answered(const DNSMessage& message) { neighbours.splitRoutes().answered(message); }

bool FullFilter::readsNames() const {
    return neighbours.splitRoutes().hasListRoutes();
}

bool FullFilter::wantsName(const std::string& address) {
    // Text that is no IP address is answered with no, without asking split routes.
    const auto network = IPNetwork::fromAddress(address);
    if (!network) return false;
    return neighbours.splitRoutes().wantsName(*network);
}

void FullFilter::named(const std::string& host, const std::string& address) {
    neighbours.splitRoutes().named(host, address);
}

bool FullFilter::refusesDiscovery(const std::string& server) {
    return neighbours.splitRoutes().refusesDiscovery(server);
}

bool FullFilter::refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address) {
    return neighbours.splitRoutes().refusesIntoTunnel(host, address);
}

bool FullFilter::routeJustMade(const std::string& address) { return neighbours.splitRoutes().routeJustMade(address); }

std::optional<std::string> FullFilter::listedSite(const std::string& address) {
    // An address that cannot be routed ends here, before the learned names are searched.
    const auto network = SplitRoutes::routable(address);
    if (!network) return std::nullopt;
    // Learned names first: that store has a lock of its own.
    const auto names = neighbours.lookedUpNames(address);
    return neighbours.splitRoutes().listedSite(*network, names);
}

void FullFilter::wentShared(const std::optional<std::string>& host, const std::string& address) {
    neighbours.splitRoutes().wentShared(host, address);
}

// MARK: Control operations

void FullFilter::addStatus(FilterStatus& status) {
    status.yieldedToTamsel = neighbours.tamsel().protecting();
    status.siteWatch = neighbours.siteWatch().report();
    // With split routes switched off in the configuration, the field keeps the value the caller
    // gave it.
    if (neighbours.configuration().splitRoutes) {
        status.splitRoutes = neighbours.splitRoutes().report();
    }
    // Reads a field that is not set here, so the caller must fill in `proxyClient` before this
    // call. A proxy client counts as a tunnel; the flag is only ever raised, never cleared.
    if (status.proxyClient) status.tunnelUp = true;
}

TrafficReport FullFilter::connections() { return neighbours.statistics().report(); }

// Builds the document on the global queue, so that a long query does not hold up the control call.
// The reply is made on that queue too, not on the caller's.
void FullFilter::replyFromPool(std::function<platform::Bytes()> document, DataReply reply) {
    platform::DispatchQueue::global().async(
        [document = std::move(document), reply = std::move(reply)] { reply(document()); });
}

void FullFilter::trafficDays(int64_t days, DataReply reply) {
    replyFromPool([this, days] { return documentOf(neighbours.statistics().days(days)); }, std::move(reply));
}

void FullFilter::trafficMonths(DataReply reply) {
    replyFromPool([this] { return documentOf(neighbours.statistics().months()); }, std::move(reply));
}

void FullFilter::addresses(const std::string& span, DataReply reply) {
    auto parsed = TrafficReport::Span::parse(span);
    // A span that cannot be read is answered at once, on the caller's thread, with empty bytes.
    // Valid spans are answered later from the pool.
    if (!parsed) return reply({});
    replyFromPool([this, parsed = std::move(*parsed)] { return documentOf(neighbours.statistics().addresses(parsed)); },
                  std::move(reply));
}

void FullFilter::clearTraffic() { neighbours.statistics().clear(); }

void FullFilter::launchedPrograms(const platform::Bytes& query, DataReply reply) {
    auto decoded = decodeRecord<LaunchedQuery>(platform::asText(query));
    // The query is decoded before queueing, so a malformed one gets its empty reply at once. The
    // job takes the decoded record with it, since `query` is only a reference to the caller's
    // bytes.
    if (!decoded) return reply({});
    replyFromPool([this, decoded = std::move(*decoded)] { return documentOf(neighbours.launchedPrograms(decoded)); },
                  std::move(reply));
}

// Measures the address that a site's echo services see over a real network, not the tunnel. Each
// way through ends in one reply, and empty bytes stand for "not known".
void FullFilter::externalAddress(const std::string& site, const std::string& echo, DataReply reply) {
    // Asks for a fresh route, since a remembered one could predate a tunnel that has just come up
    // or gone down.
    const auto route = neighbours.defaultRoute(true);
    if (route && neighbours.isTunnel(*route)) {
        // Every echo service would answer through the tunnel.
        if (!neighbours.splitRoutes().hasPlan()) return reply({});
    }
    // `site` and `echo` are copied because the caller's strings may be gone by the time the job
    // and the callbacks inside it run.
    platform::DispatchQueue::global().async([this, site, echo, reply = std::move(reply)] {
        neighbours.realNetworks().first(realNetworkWait, [this, site, echo, reply](std::optional<std::string> network) {
            neighbours.exitAddress(site, Echo::list(echo), std::move(network),
                                   [reply](std::optional<std::string> address) {
                                       if (!address) return reply({});
                                       // Only the address was measured; the other fields of the
                                       // record stay empty.
                                       reply(documentOf(IPInfo{*address, "", "", {}, {}, {}}));
                                   });
        });
    });
}

void FullFilter::setSiteWatch(const SiteWatchSettings& settings) { neighbours.siteWatch().apply(settings); }

void FullFilter::tamselSettings(DataReply reply) {
    const TamselWatch& watch = neighbours.tamsel();
    std::optional<FilterConfig> config;
    // A file that is missing or cannot be parsed leaves `config` unset, and the programs are still
    // read.
    if (auto text = platform::readTextFile(watch.configURL())) config = FilterConfig::fromJSONText(*text);
    auto programs = FilterState::decidedApps(watch.memoryURL());
    // Empty bytes mean that neither part was found. With no configuration but two decided
    // programs, the reply is a document holding just those two.
    if (!config && programs.empty()) return reply({});
    reply(documentOf(TamselSettings{std::move(config), std::move(programs)}));
}

void FullFilter::takeTamselPrograms() {
    // Reads the sibling's file anew, so it may hold more than an earlier `tamselSettings` reply
    // showed. Only the programs are taken over, not the sibling's configuration.
    neighbours.adopt(FilterState::decidedApps(neighbours.tamsel().memoryURL()));
}

}  // namespace fenwarden
