#pragma once

// The split routes' tables opened for tests and benchmarks, and neighbours
// that script what the service reads: a fake kernel, a policy, looked-up
// names, the routing socket's listeners.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FilterExtension/SplitRoutes/ResolvedLink.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Support/FakeKernelRoutes.h"

namespace fenwarden {

// The test's way into the service's tables and its members that expect the lock.
class SplitRoutesTestAccess {
public:
    using Tables = SplitRoutes::Tables;
    using Uptime = SplitRoutes::Uptime;

    // Replaces plan and problem together under one hold, so no pass sees one without the other.
    // Without a plan the proxy counts as wanted; with one, only allowlist mode wants it.
    static void setPlan(SplitRoutes& routes, std::optional<SplitRoutes::Plan> plan,
                        std::optional<std::string> problem = std::nullopt) {
        edit(routes, [&](Tables& tables) {
            tables.plan = std::move(plan);
            tables.problem = std::move(problem);
            tables.proxyWanted = tables.plan ? tables.plan->mode == Policy::ListMode::allowlist : true;
        });
    }
    static Tables tables(SplitRoutes& routes) {
        SplitRoutes::Hold hold(routes);
        Tables copy = routes.tables;
        // Only the copy loses its lines; the service's own tables keep theirs.
        copy.lines.clear();
        return copy;
    }
    // `edit` runs with the hold taken, so it must not call another helper of this class that takes
    // it again.
    template <typename Edit>
    static void edit(SplitRoutes& routes, Edit edit) {
        SplitRoutes::Hold hold(routes);
        edit(routes.tables);
    }
    // A plan must have been set before, since it is dereferenced unchecked. It is copied so that
    // the reference passed on doesn't depend on `tables.plan` staying as it is.
    static bool route(SplitRoutes& routes, const IPNetwork& address, std::optional<std::string> name, bool force) {
        SplitRoutes::Hold hold(routes);
        const SplitRoutes::Plan plan = *routes.tables.plan;
        return routes.routeLocked(address, plan, name, force, Uptime::now());
    }
    static void takeBack(SplitRoutes& routes, const IPNetwork& address, std::optional<std::string> name, bool keep) {
        SplitRoutes::Hold hold(routes);
        routes.takeBackLocked(address, name, keep, Uptime::now());
    }
    // One whole planning pass, on the caller's thread.
    static void pass(SplitRoutes& routes) { routes.runPass(); }
    static void removeHost(SplitRoutes& routes, const IPNetwork& address) {
        SplitRoutes::Hold hold(routes);
        routes.removeHostLocked(address);
    }
};

}  // namespace fenwarden

namespace fenwarden::testing {

using kernelroutestest::FakeKernelRoutes;

// The getters that take `lock` return copies, so a test that changes those members while the
// service runs must take it too. The atomic flags can be flipped without it.
class FakeNeighbours final : public SplitRoutes::Neighbours {
public:
    KernelRoutes& kernel() override { return routes; }
    Policy currentPolicy() override {
        std::lock_guard guard(lock);
        return policy;
    }
    std::vector<std::string> lookedUpNames(const std::string& address) override {
        std::lock_guard guard(lock);
        auto found = names.find(address);
        // An address nobody entered gives an empty list and adds no entry to `names`.
        return found == names.end() ? std::vector<std::string>{} : found->second;
    }
    void forgetRoute(const std::string& address) override {
        std::lock_guard guard(lock);
        // Kept in call order with repeats, so a test can tell whether an address was forgotten
        // twice.
        forgotten.push_back(address);
    }
    bool defaultIsTunnel() override { return defaultTunnel; }
    void listen(RoutingSocket::Listener listener) override {
        std::lock_guard guard(lock);
        listeners.push_back(std::move(listener));
    }
    const platform::Logger& log() override { return logger; }
    FilterConfig configuration() override {
        std::lock_guard guard(lock);
        return config;
    }
    // As the filter state compiles them from `config`'s allow texts.
    std::shared_ptr<const FilterConfig::LeadingNames> resolverNames() override {
        std::lock_guard guard(lock);
        // Built afresh from both texts on each call, so a change to `config` shows at the next
        // call and a pointer given out earlier keeps the old names.
        SiteList allowList(config.listText);
        allowList.add(config.linkListText);
        return std::make_shared<const FilterConfig::LeadingNames>(config.leadingAllowedNames(allowList));
    }
    bool listsClose() override { return closes; }
    std::optional<SplitRoutes::Network> network() override {
        std::lock_guard guard(lock);
        return physical;
    }
    std::vector<std::string> globalServers() override {
        std::lock_guard guard(lock);
        return global;
    }
    SplitRoutes::Links& links() override { return tunnelLinks; }
    bool dnsProxyRunning() override { return proxyRunning; }
    platform::DynamicStore::Session* resolverSession() override { return session.get(); }
    ResolvedLink* resolvedLink() override { return link; }
    bool flushResolver() override {
        // Counted before the outcome is known, so failed flushes count as well. Without a
        // `resolved` the flush succeeds.
        ++flushes;
        return resolved ? resolved->flushCaches() == 0 : true;
    }

    // Delivers a routing message to the listeners on the calling thread, returning once all have
    // run. They are called from a copy with `lock` released, because a listener may ask this
    // object for its policy or network, which takes the same lock.
    void hear(const RoutingSocket::Message& message) {
        std::vector<RoutingSocket::Listener> heard;
        {
            std::lock_guard guard(lock);
            heard = listeners;
        }
        for (const auto& listener : heard) listener(message);
    }

    std::mutex lock;
    FakeKernelRoutes routes;
    Policy policy;
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> forgotten;
    std::atomic<bool> defaultTunnel = false;
    std::vector<RoutingSocket::Listener> listeners;
    FilterConfig config;
    std::atomic<bool> closes = true;
    std::optional<SplitRoutes::Network> physical;
    std::vector<std::string> global;
    std::atomic<bool> proxyRunning = false;
    platform::DynamicStore store;
    // Opened from `store`, so it must stay declared after it: members are initialised in order of
    // declaration and destroyed in reverse.
    std::unique_ptr<platform::DynamicStore::Session> session = store.session("test split routes");
    std::atomic<int> flushes = 0;
    // Set by tests of the resolved back-end; none elsewhere.
    ResolvedLink* link = nullptr;
    const platform::Resolved* resolved = nullptr;

    // Links named by index: "tun<i>" for the tunnel indexes given, "eth<i>" for the others.
    class NamedLinks final : public SplitRoutes::Links {
    public:
        bool isRealNetwork(const std::string& name) override { return name.starts_with("eth"); }
        bool isTunnel(const std::string& name) override { return name.starts_with("tun"); }
        // Both prefixes have three letters, so "tun7" and "eth7" each give 7. A name without
        // digits after the prefix makes `stoul` throw.
        uint32_t index(const std::string& name) override { return uint32_t(std::stoul(name.substr(3))); }
        std::optional<std::string> name(uint32_t index) override {
            // With `tunnels` holding 7, index 7 is named "tun7" and index 3 "eth3". Every index
            // gets a name, so this never answers none.
            return (tunnels.contains(index) ? "tun" : "eth") + std::to_string(index);
        }
        std::set<uint32_t> tunnels;
    } tunnelLinks;
    const platform::Logger logger{"tech.tavrin.fenwarden", "filter"};
};

}  // namespace fenwarden::testing
