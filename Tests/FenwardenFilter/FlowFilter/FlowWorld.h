#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FlowFilter/Connection.h"
#include "Platform/Processes/AuditToken.h"
#include "Tests/FenwardenFilter/FlowFilter/FilterProviderFixture.h"

namespace fenwarden::testing {

// The add-on of the flow world: its answers are the test's; the records it is
// handed (`follows`) and what it is told are kept.
class WorldAddOn : public ProviderAddOn {
public:
    using ProviderAddOn::ProviderAddOn;

    bool follows(const Connection& connection, const platform::UUID&) override {
        std::lock_guard guard(lock);
        followed.push_back(connection);
        return following;
    }
    bool watchesSites() const override { return watching; }
    bool readsAnswers() const override { return readingAnswers; }
    bool readsNames() const override { return readingNames; }
    bool wantsName(const std::string& address) override { return wantedNames.contains(address); }
    void named(const std::string& host, const std::string& address) override { note("named " + host + " " + address); }
    bool refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address) override {
        note("refusesIntoTunnel " + host.value_or("-") + " " + address);
        return refusedIntoTunnel.contains(address);
    }
    bool routeJustMade(const std::string& address) override { return madeRoutes.contains(address); }
    std::optional<std::string> listedSite(const std::string& address) override {
        const auto found = listedSites.find(address);
        if (found == listedSites.end()) return std::nullopt;
        return found->second;
    }
    void wentDirectly(const platform::UUID&, std::optional<Policy::Reason> reason) override {
        note("wentDirectly " + (reason ? std::string(toString(*reason)) : "-"));
    }
    void wentShared(const std::optional<std::string>& host, const std::string& address) override {
        note("wentShared " + host.value_or("-") + " " + address);
    }

    std::optional<SiteExit> siteExit(const std::vector<std::string>& names,
                                     const std::optional<std::string>& tunnel) override {
        std::lock_guard guard(lock);
        exitTunnels.push_back(tunnel);
        for (const auto& name : names) {
            if (const auto found = exits.find(name); found != exits.end()) return found->second;
        }
        return std::nullopt;
    }
    // Kept until the test runs them with `settleExits`.
    void whenExitSettled(const std::string& site, double within, std::function<void()> callback) override {
        std::lock_guard guard(lock);
        waits.push_back({site, within});
        settles.push_back(std::move(callback));
    }
    void settleExits() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(lock);
            due.swap(settles);
        }
        for (const auto& callback : due) callback();
    }
    bool keepsSiteFlows() const override { return keeping; }
    bool followsNetwork() const override { return followingNetwork; }
    void networkChanged() override { note("networkChanged"); }
    // Back to answering no, with nothing told.
    void reset() {
        std::lock_guard guard(lock);
        notes.clear();
        watching = readingAnswers = readingNames = false;
        wantedNames.clear();
        refusedIntoTunnel.clear();
        madeRoutes.clear();
    }

    std::vector<Connection> followedRecords() const {
        std::lock_guard guard(lock);
        return followed;
    }
    std::vector<std::string> told() const {
        std::lock_guard guard(lock);
        return notes;
    }

    bool following = false;
    bool watching = false;
    bool readingAnswers = false;
    bool readingNames = false;
    std::set<std::string> wantedNames;
    std::set<std::string> refusedIntoTunnel;
    std::set<std::string> madeRoutes;
    std::map<std::string, std::string> listedSites;
    bool keeping = false;
    bool followingNetwork = false;
    std::map<std::string, SiteExit> exits;  // by name
    std::vector<std::optional<std::string>> exitTunnels;
    std::vector<std::pair<std::string, double>> waits;  // site, within

private:
    std::vector<std::function<void()>> settles;
    void note(std::string text) {
        std::lock_guard guard(lock);
        notes.push_back(std::move(text));
    }

    mutable std::mutex lock;
    std::vector<Connection> followed;
    std::vector<std::string> notes;
};

// One flow as the test describes it. A process id names a process of the
// world (its token is made from it); none leaves the flow without a token.
struct FlowFacts {
    int protocol = IPPROTO_TCP;
    std::string remote = "192.0.2.10";
    std::string port = "443";
    std::optional<std::string> local;
    std::string localPort = "50000";
    std::optional<std::string> hostname;
    std::optional<int32_t> pid = 100;
    std::optional<int32_t> appPid;  // the program a service opened the flow for
    std::optional<platform::Bytes> token;  // a process token as it stands, instead of `pid`'s
};

// A fake world around a provider: processes, interfaces and routes, learned
// names, local proxies, sign-in and tunnel guard answers, the block log and
// the answer wait. Tables of flows run through the fake host; tests read the
// verdicts, peeks, resumes, counts, events, the block log and log lines.
class FlowWorldTest : public FilterProviderTest {
protected:
    static constexpr int32_t ownPID = 4242;
    static constexpr uint32_t userID = 1000;

    FlowWorldTest() {
        worldAddOn = std::make_shared<WorldAddOn>(calls, steps);
        providerAddOn = worldAddOn;
        addOn = worldAddOn;
        answerWait.onRecheck = [waits = waits] { waits->recheck(); };
        process(100) = program("org.example.browser");
    }

    // A program's identity as the identity service would give it.
    static AppIdentity program(const std::string& identifier, std::optional<uint32_t> euid = userID) {
        AppIdentity identity;
        identity.identifier = identifier;
        identity.path = "/opt/" + identifier;
        identity.euid = euid;
        return identity;
    }

    // A VPN client of another maker running as root: it can carry a tunnel.
    AppIdentity& vpnClient(int32_t pid, const std::string& identifier = "org.example.vpn") {
        AppIdentity& client = process(pid);
        client = program(identifier, 0u);
        client.isTunnelProvider = true;
        return client;
    }

    // The identity of process `pid`, made on first use.
    AppIdentity& process(int32_t pid) {
        std::lock_guard guard(worldLock);
        return processes[pid];
    }

    FlowNeighbours flowFakes() override;
    void noteLookupCall(std::string call) {
        std::lock_guard guard(worldLock);
        lookupCalls.push_back(std::move(call));
    }
    std::vector<std::string> takeLookupCalls() {
        std::lock_guard guard(worldLock);
        return std::exchange(lookupCalls, {});
    }

    // Configures the filter: mode, list mode and lists.
    void configure(Policy::Mode mode, std::optional<Policy::ListMode> listMode, const std::string& listText = "",
                   const std::string& closedText = "") {
        FilterConfig config;
        config.mode = mode;
        config.listMode = listMode;
        config.listText = listText;
        config.blockText = listText;
        config.closedText = closedText;
        configured = config;
        state().apply(config);
    }
    // Applies the configuration last given with a change, as the app sends
    // the whole of it: the state keeps no list texts to start from.
    void reconfigure(const std::function<void(FilterConfig&)>& change) {
        change(configured);
        state().apply(configured);
    }
    FilterConfig configured;

    static platform::NEFilterSocketFlow::Facts socketFacts(const FlowFacts& facts);
    std::shared_ptr<platform::NEFilterSocketFlow> open(const FlowFacts& facts);
    // The verdict the host applied to the flow's start.
    platform::NEFilterNewFlowVerdict verdictOf(const std::shared_ptr<platform::NEFilterSocketFlow>& flow) const {
        return host->status(flow).newFlowVerdicts.front();
    }
    int64_t count(const std::string& name) {
        const auto counts = state().report().counts;
        const auto found = counts.find(name);
        return found == counts.end() ? 0 : found->second;
    }
    // How many log lines begin with `start` (private values are hashed),
    // once the decision log wrote what it was handed.
    size_t linesStartingWith(std::string_view start) {
        time.settle();
        const auto messages = logs.messages();
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& message) { return message.starts_with(start); });
    }
    std::vector<FilterEvent> blockLogged() {
        time.settle();
        std::lock_guard guard(buildLock);
        return appended;
    }
    std::vector<TunnelGuard::Opening> guardOpenings() const {
        std::lock_guard guard(worldLock);
        return openings;
    }

    std::shared_ptr<WorldAddOn> worldAddOn;
    std::shared_ptr<AnswerWait> waits = std::make_shared<AnswerWait>();

    mutable std::mutex worldLock;
    std::map<int32_t, AppIdentity> processes;
    std::map<std::string, std::string> owners;   // local address → interface
    std::map<std::string, std::string> routes;   // remote address → interface
    std::optional<std::string> defaultInterface;
    std::set<std::string> realHostRoutes;
    std::map<std::string, std::vector<std::string>> learnedNames;
    std::map<std::string, ProxyWatch::Found> proxies;  // "address port"
    std::optional<platform::Date> proxyClientSeen;
    bool udpRelay = false;
    std::optional<NetworkSignIn::Found> signInAnswer;
    std::map<int32_t, TunnelGuard::Owner> processOwners;
    std::map<int32_t, std::vector<Forebear>> lineage;  // by process id
    // Processes whose identities, and whose launchers, are remembered.
    std::set<int32_t> remembered;
    std::set<int32_t> rememberedLineage;
    TunnelGuard::Admission guardAnswer = TunnelGuard::Admission::pass;
    std::vector<TunnelGuard::Opening> openings;
    std::vector<platform::UUID> removedFromGuard;
    std::set<std::string> tunnelAddresses;
    TunnelGuard::Addresses interfaceAddresses;
    std::map<int32_t, std::vector<FlowNeighbours::Socket>> sockets;
    // The proxy watch's side of proxy flows.
    std::set<std::string> proxyNames;
    std::vector<ProxyWatch::Holder> holdersNoted;
    size_t udpRelaysNoted = 0;
    // Lookups: discovery refused through these servers; decisions by question
    // name (others allowed as "unlisted"); what a denied lookup's verdict
    // answers; the lookup steps taken ("question …", "answer …", "verdict …");
    // and every call of an outbound chunk's lookup stage, in order, with the
    // default route's reads as "route" and "fresh route".
    std::set<std::string> discoveryRefusedAt;
    std::map<std::string, Policy::Decision> lookupDecisions;
    bool deniedLookupsPass = false;
    std::vector<std::string> lookupSteps;
    std::vector<std::string> lookupCalls;
};

}  // namespace fenwarden::testing
