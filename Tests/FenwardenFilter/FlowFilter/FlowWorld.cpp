/*
 * The filter's neighbours are replaced by fakes that answer from tables and flags of the test
 * fixture, and flow facts are turned into socket flows for the fake host. A test fills the tables,
 * opens a flow or calls the provider, and then reads what the fakes recorded. State shared with
 * the provider's calls is mostly read and written under worldLock, which is not recursive, so a
 * fake must release it before it calls another that takes it. Some fakes keep a copy of the set
 * built so far, which makes the order of the assignments matter.
 */
#include "FlowWorld.h"

#include "Platform/Text/Text.h"

namespace fenwarden::testing {
namespace {

// Answers a copy made under the lock, so nothing in the caller's hands points into the table once
// the lock is released. The caller must not hold the lock already.
template <typename Table, typename Key>
auto lookUp(std::mutex& lock, const Table& table, const Key& key) -> std::optional<typename Table::mapped_type> {
    std::lock_guard guard(lock);
    const auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Begins with the base fixture's fakes and replaces those the flow tests steer. Many of the
// functions hold `this`, so they must not be called after the fixture is gone.
FlowNeighbours FlowWorldTest::flowFakes() {
    FlowNeighbours world = FilterProviderTest::flowFakes();
    world.interfaceOwning = [this](const std::string& address, bool) { return lookUp(worldLock, owners, address); };
    world.routed = [this](const std::string& address, bool) { return lookUp(worldLock, routes, address); };
    world.defaultRoute = [this](bool fresh) {
        std::lock_guard guard(worldLock);
        // Both kinds of reading answer the same interface; the record alone tells whether the
        // caller asked for a fresh one.
        lookupCalls.push_back(fresh ? "fresh route" : "route");
        return defaultInterface;
    };
    world.isRealNetwork = [this](const std::string& name) { return realNetworks.contains(name); };
    world.hasRealHostRoute = [this](const std::string& address) {
        std::lock_guard guard(worldLock);
        return realHostRoutes.contains(address);
    };
    world.identify = [this](platform::ByteSpan token) {
        const auto pid = platform::AuditToken::processID(token);
        // A process missing from the table gets an empty identity, but still its own pid, so an
        // unknown program can be told from a token without a process.
        AppIdentity identity = pid ? lookUp(worldLock, processes, *pid).value_or(AppIdentity{}) : AppIdentity{};
        identity.pid = pid;
        return identity;
    };
    world.isAppleSigned = [](const AppIdentity& identity) { return identity.isApple; };
    world.ownTeam = [this] { return ownTeam; };
    world.ownPID = [] { return ownPID; };
    world.holdsTunnel = [](const AppIdentity& identity) { return identity.isTunnelProvider && !identity.isApple; };
    world.sandboxed = [this] { return sandboxed; };
    world.forebears = [this](int32_t pid, uint64_t) {
        return lookUp(worldLock, lineage, pid).value_or(std::vector<Forebear>());
    };
    // Answers just for processes listed in `remembered`, with the same identity the full reading
    // gives. It holds the identify function as set above; a later replacement would not reach it.
    world.identityAtOnce = [this, identify = world.identify](platform::ByteSpan token) {
        const auto pid = platform::AuditToken::processID(token);
        // The inner function ends the lock's scope before identify runs, which takes the same lock
        // and would otherwise deadlock.
        const bool known = [&] {
            std::lock_guard guard(worldLock);
            return pid && remembered.contains(*pid);
        }();
        return known ? std::optional(identify(token)) : std::nullopt;
    };
    world.tunnelHoldingKnown = [this](const AppIdentity& identity) { return identity.holdsTunnelKnown(sandboxed); };
    world.rememberedForebears = [this](int32_t pid, uint64_t) -> std::optional<std::vector<Forebear>> {
        std::lock_guard guard(worldLock);
        // No value means the lineage is not remembered; an empty list means it is remembered and
        // has no forebears. The table is searched directly because lookUp would take the lock
        // again.
        if (!rememberedLineage.contains(pid)) return std::nullopt;
        const auto found = lineage.find(pid);
        return found == lineage.end() ? std::vector<Forebear>() : found->second;
    };
    world.lookedUpNames = [this](const std::string& address) {
        return lookUp(worldLock, learnedNames, address).value_or(std::vector<std::string>());
    };
    world.findProxy = [this](const std::optional<std::string>& ip, const std::optional<std::string>&,
                             const std::optional<std::string>& port) {
        // Proxies are keyed by address and port with a space between and "-" for a missing part:
        // port 1080 without an address is looked up as "- 1080".
        return lookUp(worldLock, proxies, ip.value_or("-") + " " + port.value_or("-"));
    };
    world.proxyClientAt = [this] {
        std::lock_guard guard(worldLock);
        return proxyClientSeen;
    };
    world.udpRelayActive = [this](bool, platform::Date) {
        std::lock_guard guard(worldLock);
        return udpRelay;
    };
    world.signIn = [this](const AppIdentity&, const AppIdentity&) {
        std::lock_guard guard(worldLock);
        return signInAnswer;
    };
    // Any remote on port 53 counts as a lookup, unless its address text begins with "127.". A flow
    // without a remote endpoint does not.
    world.isLookup = [](const platform::NEFilterSocketFlow& flow, const Policy&) {
        const auto& remote = flow.remoteEndpoint();
        return remote && remote->port == "53" && !remote->hostname.starts_with("127.");
    };
    // The copy of `world` is taken here, after identify was set. Assigned earlier, this would call
    // the base fixture's identify instead.
    world.asker = [world = world](const platform::NEFilterSocketFlow& flow) {
        const auto& token = flow.sourceProcessAuditToken();
        return token ? world.identify(*token) : AppIdentity{};
    };
    // This copy already holds the asker above, so it must stay below it. Both the signature and
    // the name must match.
    world.isSystemResolver = [world = world](const platform::NEFilterSocketFlow& flow) {
        const AppIdentity asker = world.asker(flow);
        return asker.isApple && asker.identifier == "systemd-resolved";
    };
    world.proxyNames = [this] {
        std::lock_guard guard(worldLock);
        return proxyNames;
    };
    world.noteProxyHolder = [this](const ProxyWatch::Holder& holder, platform::Date) {
        std::lock_guard guard(worldLock);
        holdersNoted.push_back(holder);
    };
    world.noteUDPRelay = [this](platform::Date) {
        std::lock_guard guard(worldLock);
        ++udpRelaysNoted;
    };
    // App and sender are the same here, so these tests do not tell the two apart.
    world.lookupAsker = [this, world = world](const platform::NEFilterSocketFlow& flow) {
        noteLookupCall("asker");
        Lookups::Asker asker;
        asker.app = asker.sender = world.asker(flow);
        return asker;
    };
    // The name is read from the bytes by the real parser, so the test messages have to be well
    // formed.
    world.lookupName = [this](platform::ByteSpan bytes, bool tcp) {
        noteLookupCall("name");
        return Lookups::name(bytes, tcp);
    };
    world.refusesDiscovery = [this](const std::optional<std::string>& name, const std::optional<std::string>& server) {
        std::lock_guard guard(worldLock);
        // The call is recorded whatever the answer, so a test sees that the question was asked
        // even when discovery goes on.
        lookupCalls.push_back("discovery");
        // Refusal needs both a name and a server, and the server must be listed in
        // discoveryRefusedAt.
        return name && platform::text::asciiLowercased(*name) == "_dns.resolver.arpa" && server &&
               discoveryRefusedAt.contains(*server);
    };
    world.lookupDecision = [this](const std::optional<std::string>& name, std::optional<Policy::Path>,
                                  const Lookups::Asker&) {
        std::lock_guard guard(worldLock);
        lookupCalls.push_back("decision");
        // A message whose name could not be read is looked up as "?", so a test can set a decision
        // for it. Names without an entry are allowed as unlisted.
        const auto found = lookupDecisions.find(name.value_or("?"));
        return found == lookupDecisions.end() ? Policy::Decision::allow(Policy::Reason::unlisted) : found->second;
    };
    world.lookupVerdict = [this](const std::optional<std::string>& name, const std::optional<std::string>&,
                                 std::optional<Policy::Path>, const Lookups::Asker&) {
        std::lock_guard guard(worldLock);
        // The step is written to two records: lookupSteps with the name, for tests of content, and
        // lookupCalls without it, for tests of order.
        lookupSteps.push_back("verdict " + name.value_or("?"));
        lookupCalls.push_back("verdict");
        return deniedLookupsPass;
    };
    world.noteQuestion = [this](platform::ByteSpan bytes, bool tcp, const platform::UUID&) {
        std::lock_guard guard(worldLock);
        lookupSteps.push_back("question " + Lookups::name(bytes, tcp).value_or("?"));
        lookupCalls.push_back("question");
    };
    world.learnAnswer = [this](platform::ByteSpan bytes, bool, const platform::UUID&) {
        std::lock_guard guard(worldLock);
        // Answers go to lookupSteps alone, as their size in bytes, so they do not show up in the
        // order of calls.
        lookupSteps.push_back("answer " + std::to_string(bytes.size()));
    };
    world.processOwner = [this](int32_t pid) { return lookUp(worldLock, processOwners, pid); };
    world.flowOpened = [this](const TunnelGuard::Opening& opening) {
        std::lock_guard guard(worldLock);
        openings.push_back(opening);
        return guardAnswer;
    };
    world.removeGuardedFlow = [this](const platform::UUID& flow) {
        std::lock_guard guard(worldLock);
        removedFromGuard.push_back(flow);
    };
    world.tunnelAddresses = [this] {
        std::lock_guard guard(worldLock);
        return tunnelAddresses;
    };
    world.interfaceAddresses = [this] {
        std::lock_guard guard(worldLock);
        return interfaceAddresses;
    };
    world.sockets = [this](int32_t pid) {
        return lookUp(worldLock, sockets, pid).value_or(std::vector<FlowNeighbours::Socket>());
    };
    // `waits` is copied when the fakes are built, so it has to be set before flowFakes runs.
    world.holdForAnswer = [waits = waits](const std::string& program, double since, std::function<bool()> waiting,
                                          std::function<void()> settle) {
        return waits->hold(program, since, std::move(waiting), std::move(settle));
    };
    return world;
}

platform::NEFilterSocketFlow::Facts FlowWorldTest::socketFacts(const FlowFacts& facts) {
    platform::NEFilterSocketFlow::Facts flow;
    flow.socketProtocol = facts.protocol;
    // Any protocol but UDP becomes a stream socket.
    flow.socketType = facts.protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    flow.socketFamily = facts.remote.find(':') == std::string::npos ? AF_INET : AF_INET6;
    flow.remoteEndpoint = platform::NWHostEndpoint{facts.remote, facts.port};
    if (facts.local) flow.localEndpoint = platform::NWHostEndpoint{*facts.local, facts.localPort};
    flow.remoteHostname = facts.hostname;
    // Tokens made here share the user and the last value, so they differ by pid alone.
    const auto token = [](int32_t pid) { return platform::AuditToken::make(userID, pid, 1); };
    if (facts.pid) flow.sourceProcessAuditToken = token(*facts.pid);
    // A token given outright replaces the one made from the pid, so this line must come second.
    if (facts.token) flow.sourceProcessAuditToken = facts.token;
    if (facts.appPid) flow.sourceAppAuditToken = token(*facts.appPid);
    return flow;
}

// The host opens the flow and shows it to the provider; socketFacts alone serves tests that call
// the provider's steps directly.
std::shared_ptr<platform::NEFilterSocketFlow> FlowWorldTest::open(const FlowFacts& facts) {
    return host->openSocketFlow(socketFacts(facts));
}

}  // namespace fenwarden::testing
