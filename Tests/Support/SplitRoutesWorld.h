#pragma once

// The split routes' tables opened for tests and benchmarks, and neighbours
// that script what the service reads: a fake kernel, a policy, looked-up
// names, the routing socket's listeners.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Support/FakeKernelRoutes.h"

namespace fenwarden {

// The test's way into the service's tables and its members that expect the lock.
class SplitRoutesTestAccess {
public:
    using Tables = SplitRoutes::Tables;
    using Uptime = SplitRoutes::Uptime;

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
        copy.lines.clear();
        return copy;
    }
    template <typename Edit>
    static void edit(SplitRoutes& routes, Edit edit) {
        SplitRoutes::Hold hold(routes);
        edit(routes.tables);
    }
    static bool route(SplitRoutes& routes, const IPNetwork& address, std::optional<std::string> name, bool force) {
        SplitRoutes::Hold hold(routes);
        const SplitRoutes::Plan plan = *routes.tables.plan;
        return routes.routeLocked(address, plan, name, force, Uptime::now());
    }
    static void takeBack(SplitRoutes& routes, const IPNetwork& address, std::optional<std::string> name, bool keep) {
        SplitRoutes::Hold hold(routes);
        routes.takeBackLocked(address, name, keep, Uptime::now());
    }
    static void removeHost(SplitRoutes& routes, const IPNetwork& address) {
        SplitRoutes::Hold hold(routes);
        routes.removeHostLocked(address);
    }
};

}  // namespace fenwarden

namespace fenwarden::testing {

using kernelroutestest::FakeKernelRoutes;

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
        return found == names.end() ? std::vector<std::string>{} : found->second;
    }
    void forgetRoute(const std::string& address) override {
        std::lock_guard guard(lock);
        forgotten.push_back(address);
    }
    bool defaultIsTunnel() override { return defaultTunnel; }
    void listen(RoutingSocket::Listener listener) override {
        std::lock_guard guard(lock);
        listeners.push_back(std::move(listener));
    }
    const platform::Logger& log() override { return logger; }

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
    const platform::Logger logger{"tech.tavrin.fenwarden", "filter"};
};

}  // namespace fenwarden::testing
