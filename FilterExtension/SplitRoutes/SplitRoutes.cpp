/*
 * Turns change signals, DNS answers and flow names into work on the split routes, and answers
 * questions about their state. A change raises a generation counter and queues planning passes on
 * the serial queue; routing messages arrive there too, gathered by a short deferral. Answers and
 * names are normalised first, then matched under the lock against the current plan, which decides
 * whether an address is routed past the tunnel or held in it. Without a plan they leave no trace.
 * Log lines and resolved changes noted under the lock are carried out when the `Hold` releases it.
 */
#include "FilterExtension/SplitRoutes/SplitRoutes.h"

#include <algorithm>
#include <cerrno>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "FilterExtension/SplitRoutes/DNSProxyRunning.h"
#include "FilterExtension/SplitRoutes/ResolvedLink.h"
#include "Platform/DBus/Resolved.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// The first entry must stay 0: `scheduledPass` runs a pass of delay 0 without checking its
// generation.
constexpr double passDelays[] = {0, 2, 8};

// Keeps no state of its own: each call is handed to a process-wide service, so one instance is
// enough.
class StandardNeighbours final : public SplitRoutes::Neighbours {
public:
    KernelRoutes& kernel() override { return KernelRoutes::system(); }
    Policy currentPolicy() override { return FilterState::shared().currentPolicy(); }
    std::vector<std::string> lookedUpNames(const std::string& address) override {
        return LookedUpNames::shared().names(address);
    }
    void forgetRoute(const std::string& address) override { RouteProbe::shared().forget(address); }
    bool defaultIsTunnel() override { return RouteProbe::shared().defaultIsTunnel(); }
    void listen(RoutingSocket::Listener listener) override { RoutingSocket::shared().listen(std::move(listener)); }
    const platform::Logger& log() override { return FilterLog::main(); }
    FilterConfig configuration() override { return FilterState::shared().settings(); }
    std::shared_ptr<const FilterConfig::LeadingNames> resolverNames() override {
        return FilterState::shared().resolverNames();
    }
    bool listsClose() override { return FilterState::shared().listsClose(); }
    std::optional<SplitRoutes::Network> network() override { return SplitRoutes::Network::current(); }
    std::vector<std::string> globalServers() override { return SplitRoutes::globalServers(); }
    SplitRoutes::Links& links() override { return SplitRoutes::Links::system(); }
    // The qualified name reaches the namespace's flag; unqualified, it would find this member
    // function instead.
    bool dnsProxyRunning() override { return fenwarden::dnsProxyRunning.get(); }
    platform::DynamicStore::Session* resolverSession() override { return &SplitRoutes::dynamicStore(); }
    ResolvedLink* resolvedLink() override { return &ResolvedLink::system(); }
    bool flushResolver() override { return platform::Resolved::system().flushCaches() == 0; }
};

// Behind stand-ins of the service: no kernel, no names, nothing heard.
class Unwired final : public SplitRoutes::Neighbours, public KernelRoutes {
public:
    // The object is its own kernel: the `KernelRoutes` overrides below fail every change and
    // answer no lookup or dump.
    KernelRoutes& kernel() override { return *this; }
    Policy currentPolicy() override { return {}; }
    std::vector<std::string> lookedUpNames(const std::string&) override { return {}; }
    void forgetRoute(const std::string&) override {}
    bool defaultIsTunnel() override { return false; }
    void listen(RoutingSocket::Listener) override {}
    const platform::Logger& log() override { return logger; }
    FilterConfig configuration() override { return {}; }
    std::shared_ptr<const FilterConfig::LeadingNames> resolverNames() override { return nullptr; }
    bool listsClose() override { return false; }
    std::optional<SplitRoutes::Network> network() override { return std::nullopt; }
    std::vector<std::string> globalServers() override { return {}; }
    // A reference has no empty value to return, so here the system's links are handed out even
    // unwired.
    SplitRoutes::Links& links() override { return SplitRoutes::Links::system(); }
    bool dnsProxyRunning() override { return false; }
    platform::DynamicStore::Session* resolverSession() override { return nullptr; }
    ResolvedLink* resolvedLink() override { return nullptr; }
    bool flushResolver() override { return false; }

    int send(Change, const IPNetwork&, const std::optional<platform::Bytes>&, uint32_t) override { return ENETDOWN; }
    Reply lookup(const IPNetwork&) override { return Reply::unanswered(); }
    std::optional<std::vector<Entry>> dump(int) override { return std::nullopt; }

private:
    const platform::Logger logger{"tech.tavrin.fenwarden", "filter"};
};

// The instance is never deleted, so a reference to it stays valid even while other statics are
// destroyed at exit.
Unwired& unwired() {
    static Unwired* const instance = new Unwired;  // lives as long as the process
    return *instance;
}

}  // namespace

SplitRoutes::Uptime SplitRoutes::Uptime::now() { return {platform::Clock::current().uptime()}; }

SplitRoutes::Neighbours& SplitRoutes::Neighbours::standard() {
    static StandardNeighbours* const instance = new StandardNeighbours;  // lives as long as the process
    return *instance;
}

SplitRoutes::SplitRoutes(Neighbours& neighbours) : neighbours(neighbours) {}

SplitRoutes::SplitRoutes() : neighbours(unwired()) {}

SplitRoutes& SplitRoutes::shared() {
    // Queued work holds the service weakly: the shared one is never freed.
    static auto* const instance = new std::shared_ptr<SplitRoutes>(std::make_shared<SplitRoutes>(Neighbours::standard()));
    return **instance;
}

// The notes are moved out while the lock is still held, so no other thread can run them twice or
// add to them meanwhile. They run after unlocking because the mutex is not recursive and an action
// may take it again.
SplitRoutes::Hold::~Hold() {
    std::vector<Line> lines = std::exchange(routes.tables.lines, {});
    const auto changes = std::exchange(routes.tables.resolvedChanges, {});
    guard.unlock();
    for (const auto& line : lines) line(routes.neighbours.log());
    for (const auto& change : changes) routes.changeResolved(change);
}

// MARK: Changes and passes

void SplitRoutes::changed() {
    int64_t generation = 0;
    {
        Hold hold(*this);
        // Makes the delayed passes of earlier calls give up. If generation 5 starts at 0 s and 6
        // at 1 s, the passes of 5 due at 2 s and 8 s return early, while those of 6 are due at 1,
        // 3 and 9 s.
        generation = ++tables.generation;
        tables.changedAt = Uptime::now();
    }
    for (const double delay : passDelays) {
        queue.asyncAfter(delay, [self = weak(), generation, delay] {
            if (auto routes = self.lock()) routes->scheduledPass(generation, delay);
        });
    }
}

void SplitRoutes::scheduledPass(int64_t generation, double delay) {
    if (delay != 0) {
        // This hold ends with the block, before `runPass`, which would otherwise start with the
        // lock already taken.
        Hold hold(*this);
        if (tables.generation != generation) return;  // a newer change has passes of its own
    }
    runPass();
}

bool SplitRoutes::defersPass(const RoutingSocket::Message& message) {
    // After a loss nobody knows what the messages said, so the routes are taken to have changed.
    if (message.lost) return true;
    if (!message.isRoute() || message.error != 0) return false;
    // Host routes, link-layer entries, cached copies and our own routes.
    constexpr int32_t ignored =
        RoutingSocket::hostFlag | KernelRoutes::linkLayer | RouteProbe::steeringFlag | RoutingSocket::clonedFlag;
    // One ignored flag is enough to skip the message. Reacting to our own routes would let a pass
    // set off the next one.
    return (message.flags & ignored) == 0;
}

void SplitRoutes::routingMessage(const RoutingSocket::Message& message) {
    if (defersPass(message)) deferPass();
}

void SplitRoutes::deferPass() {
    {
        Hold hold(*this);
        // Gathers a burst: the first message sets `routesSettling`, and those that follow within
        // the 0.05 s return here, so forty messages lead to one `changed()`. Without a plan there
        // is nothing a route change could outdate.
        if (!tables.plan || tables.stopped || tables.routesSettling) return;
        tables.routesSettling = true;
        tables.changedAt = Uptime::now();
    }
    queue.asyncAfter(deferral, [self = weak()] {
        auto routes = self.lock();
        if (!routes) return;
        // Called before taking the lock, since it locks for itself, and before `routesSettling`
        // falls: the raised generation already marks the routes as pending, so no gap shows
        // between the two. The new pass cannot overtake this block on the serial queue.
        routes->changed();
        Hold hold(*routes);
        routes->tables.routesSettling = false;
    });
}

// May be called again after `stopped()`. Listeners are never removed, so `watching` stays set and
// a restart adds no second one, which would handle each message twice.
void SplitRoutes::started() {
    bool listening = false;
    {
        Hold hold(*this);
        tables.stopped = false;
        listening = tables.watching;
        tables.watching = true;
    }
    if (!listening) {
        neighbours.listen([self = weak()](const RoutingSocket::Message& message) {
            if (auto routes = self.lock()) routes->routingMessage(message);
        });
    }
    changed();
}

void SplitRoutes::stopped() {
    queue.sync([this] {
        // Released inside the block, so resolved changes noted by the teardown are still made on
        // the queue.
        Hold hold(*this);
        if (tables.timer) tables.timer->cancel();
        tables.timer.reset();
        tables.stopped = true;
        tables.proxyWanted = false;
        tearDownLocked(std::nullopt);
    });
    // Forced, so the generation 0 does not matter. It runs after the hold is gone, as waiters must
    // not run under the lock.
    releaseWaiters(0, true);
}

// MARK: Answers and names

namespace {

const IPNetwork& benchmarkingNetwork() {
    static const IPNetwork network = *IPNetwork::fromBytes(platform::Bytes{198, 18, 0, 0}, 15);
    return network;
}

// As `Policy::isLocal` of the address's text, without reading the text again.
bool isLocal(const IPNetwork& host) {
    const auto bytes = host.bytes();
    if (!host.v6()) return IPv4::isLocal(platform::readBigEndian32(bytes.data()));
    IPv6::Address address;
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return IPv6::isLocal(address);
}

}  // namespace

// Text that is no address also gives none, so callers need only one check.
std::optional<IPNetwork> SplitRoutes::routable(const std::string& address) {
    auto network = IPNetwork::fromAddress(address);
    if (!network || isLocal(*network) || benchmarkingNetwork().contains(*network)) return std::nullopt;
    return network;
}

void SplitRoutes::answered(const DNSMessage& message) {
    if (!message.name) return;
    // The addresses lie apart from the name on the heap: both are on their
    // way before the name is read.
    if (!message.addresses.empty()) __builtin_prefetch(message.addresses.data());
    // Backs the view when the normalised name differs from the given text, so it has to outlive
    // `name`.
    std::string spare;
    const std::string_view name = Policy::lookupName(*message.name, spare);
    if (name.empty()) return;
    Hold hold(*this);
    noteAnswerLocked(name, message, Uptime::now());
}

void SplitRoutes::named(const std::string& host, const std::string& address) {
    std::string spare;
    const std::string_view name = Policy::lookupName(host, spare);
    if (name.empty()) return;
    // Parsed before the lock is taken, so an address that cannot be routed never makes other hooks
    // wait.
    const auto network = routable(address);
    if (!network) return;
    Hold hold(*this);
    noteNameLocked(name, *network, Uptime::now());
}

// The addresses are read under the lock, a few at a time: kept apart, each
// answer would cost a vector of them. The first address's entry is fetched
// while the list is asked about the name.
void SplitRoutes::noteAnswerLocked(std::string_view name, const DNSMessage& message, Uptime now) {
    if (!tables.plan) return;
    const Plan& plan = *tables.plan;
    const auto& addresses = message.addresses;
    const auto first = addresses.empty() ? std::nullopt : routable(addresses.front());
    if (first) tables.hosts.prefetch(*first);
    const bool listed = isListedLocked(name, plan, now);
    // Has to follow the `listed` check, which guarantees the origin that `learnAliasesLocked`
    // looks up.
    if (listed) learnAliasesLocked(name, message.aliases, plan, now);
    // The modes are opposites: an allowlist sends listed names past the tunnel, a blocklist the
    // unlisted ones. Resolver names are the exception in blocklist mode: though unlisted, they
    // stay in the tunnel.
    const bool past = plan.mode == Policy::ListMode::allowlist ? listed
                                                               : !listed && !FilterProvider::isResolverName(name);
    for (size_t index = 0; index < addresses.size(); ++index) {
        // The first address was already parsed for the prefetch. Addresses that cannot be routed
        // are skipped one by one, without dropping the rest of the answer.
        const auto network = index == 0 ? first : routable(addresses[index]);
        if (network) routeOrKeepLocked(*network, name, past, plan, now);
    }
}

void SplitRoutes::noteNameLocked(std::string_view name, const IPNetwork& network, Uptime now) {
    if (!tables.plan) return;
    const Plan& plan = *tables.plan;
    routeOrKeepLocked(network, name, goesPastLocked(name, plan, now), plan, now);
}

// A name that does not go past is held in the tunnel in blocklist mode, and any route of its
// address taken back. In allowlist mode the address may still be listed itself; it is then routed
// without a name, as the name is not what earned the route. If neither is listed, nothing changes
// and an existing route stays.
void SplitRoutes::routeOrKeepLocked(const IPNetwork& network, std::string_view name, bool past, const Plan& plan,
                                    Uptime now) {
    if (past) {
        routeLocked(network, plan, name, false, now);
    } else if (plan.mode == Policy::ListMode::blocklist) {
        takeBackLocked(network, name, true, now);
    } else if (plan.list->containsIp(network.address())) {
        routeLocked(network, plan, std::nullopt, true, now);
    }
}

void SplitRoutes::learnAliasesLocked(std::string_view name, const std::vector<std::string>& aliases,
                                     const Plan& plan, Uptime now) {
    if (aliases.empty()) return;  // most answers: spares a second look into the list
    // The name must have just passed `isListedLocked` under the same lock; otherwise `at` would
    // throw. The origin is copied because the inserts below may replace or move the entry it came
    // from. Aliases of an alias keep the first listed name: if `a.example` led to `b.example`, an
    // alias of `b.example` also gets the origin `a.example`.
    const std::string origin = plan.list->contains(name) ? std::string(name) : tables.aliases.at(std::string(name)).origin;
    for (const auto& alias : aliases) {
        std::string normal = Policy::lookupName(alias);
        if (normal.empty() || normal == name) continue;
        tables.aliases.insert_or_assign(std::move(normal), Alias{now, origin});
    }
    // Spreads the cost of the sweep: it first runs at 4096 entries, and if 1000 survive, the next
    // waits for 5096. Until then expired entries remain, which is why `isListedLocked` checks the
    // age itself.
    if (int64_t(tables.aliases.size()) < tables.aliasesCleanAt) return;
    std::erase_if(tables.aliases, [now](const auto& entry) { return now.since(entry.second.at) >= aliasLifetime; });
    tables.aliasesCleanAt = int64_t(tables.aliases.size()) + cleanStep;
}

// The origin is looked up in the current list again, so aliases stop counting once their site
// leaves the list, even before they expire.
bool SplitRoutes::isListedLocked(std::string_view name, const Plan& plan, Uptime now) const {
    if (plan.list->contains(name)) return true;
    const auto alias = tables.aliases.find(name);
    return alias != tables.aliases.end() && now.since(alias->second.at) < aliasLifetime &&
           plan.list->contains(alias->second.origin);
}

// MARK: Questions of the add-on

bool SplitRoutes::routesPendingLocked(Uptime now) const {
    // The window bounds the wait if no pass ever settles: after a change at 100 s the routes count
    // as pending only until 110 s, which leaves room for the passes after 2 s and 8 s.
    return (tables.generation != tables.settledGeneration || tables.routesSettling) &&
           now.since(tables.changedAt) < settleWindow;
}

bool SplitRoutes::isSettlingLocked(Uptime now) const {
    if (tables.plan || tables.stopped || !tables.proxyWanted) return false;
    // Waiting for a network has no time limit, unlike pending routes. An unset problem compares
    // unequal to the text.
    return tables.problem == "noNetwork" || routesPendingLocked(now);
}

bool SplitRoutes::isSettling() {
    Hold hold(*this);
    return isSettlingLocked(Uptime::now());
}

bool SplitRoutes::hasTimer() {
    Hold hold(*this);
    return tables.timer != nullptr;
}

bool SplitRoutes::hasPlan() {
    Hold hold(*this);
    return tables.plan.has_value();
}

bool SplitRoutes::hasListRoutes() {
    Hold hold(*this);
    return tables.plan && tables.plan->mode == Policy::ListMode::blocklist && !tables.plan->tunnels.empty();
}

// Only a blocklist needs the name, and only while the address is undecided: one already routed,
// held in the tunnel or never rerouted would not be treated differently for it.
bool SplitRoutes::wantsName(const IPNetwork& address) {
    Hold hold(*this);
    if (!tables.plan || tables.plan->mode == Policy::ListMode::allowlist) return false;
    const Plan& plan = *tables.plan;
    if (tables.hosts.contains(address) || keptInTunnelLocked(address, plan, Uptime::now())) return false;
    if (plan.kept.contains(address)) return false;
    return goesIntoTunnel(address, plan);
}

bool SplitRoutes::refusesDiscovery(const std::string& server) {
    Hold hold(*this);
    if (!tables.resolverServers.contains(server)) return false;
    // A global server the tunnel also uses keeps its encrypted resolver.
    const auto& plan = tables.plan;
    // With tunnels in the plan, a server that is also global is not refused. Without a plan or
    // without tunnels, every server of the resolver entry is.
    return !(plan && !plan->tunnels.empty() && plan->global.contains(server));
}

SplitRoutesReport SplitRoutes::report() {
    Hold hold(*this);
    SplitRoutesReport report;
    report.active = tables.plan.has_value();
    // Counts addresses, not names: a site routed at three addresses adds three, and two sites
    // sharing one address add one.
    report.sites = int64_t(tables.hosts.size());
    report.networks = int64_t(tables.networks.size());
    // A stated problem hides refused routes; "refused" is reported only when there is no other.
    if (tables.problem) {
        report.problem = tables.problem;
    } else if (tables.refused > 0) {
        report.problem = "refused";
    }
    if (tables.leftOut > 0) report.leftOut = tables.leftOut;
    // Generations start at 1 with the first `changed()`, so the field stays unset until one has
    // settled and `proxyWanted` has a meaning.
    if (tables.settledGeneration > 0) report.dnsProxy = tables.proxyWanted;
    if (!tables.shared.empty()) report.shared.emplace(tables.shared.begin(), tables.shared.end());
    return report;
}

}  // namespace fenwarden
