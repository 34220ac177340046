#pragma once

// A split-routes service over a fake kernel and scripted neighbours, with
// plans installed by the test in place of planning passes.

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Time/ManualTimeScope.h"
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
using Access = SplitRoutesTestAccess;
using Plan = SplitRoutes::Plan;
using Resolver = SplitRoutes::Resolver;

inline IPNetwork net(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return *IPNetwork::fromAddress(text);
    const auto host = *IPNetwork::fromAddress(text.substr(0, slash));
    return *IPNetwork::fromBytes(host.bytes(), std::stoi(text.substr(slash + 1)));
}

inline Policy listPolicy(Policy::ListMode mode, const std::string& text) {
    Policy policy;
    policy.mode = Policy::Mode::enforce;
    policy.listMode = mode;
    (mode == Policy::ListMode::allowlist ? policy.list : policy.blockList) = SharedSiteList(SiteList(text));
    return policy;
}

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

// Counts the passes that run and can hold one until the test lets it go.
class CountingSplitRoutes final : public SplitRoutes {
public:
    using SplitRoutes::SplitRoutes;

    std::atomic<int> passes = 0;
    std::function<void()> duringPass;

protected:
    void runPass() override {
        ++passes;
        if (duringPass) duringPass();
        SplitRoutes::runPass();
    }
};

constexpr uint32_t physical = 2;
constexpr uint32_t tunnel = 7;

inline KernelRoutes::Entry entry(const std::string& destination, uint32_t interface) {
    return {net(destination), interface, std::nullopt, 0};
}

// White list "listed.example" and 203.0.113.0/24; the tunnel takes all of
// IPv4 in two halves and IPv6 whole; the physical network has both routers.
inline Plan standardPlan(Policy::ListMode mode = Policy::ListMode::allowlist) {
    Plan plan;
    plan.mode = mode;
    plan.list = SharedSiteList(SiteList("listed.example\n203.0.113.0/24\n"));
    plan.network.interface = "eth0";
    plan.network.index = physical;
    plan.network.router4 = platform::Bytes{192, 168, 1, 1};
    plan.network.router6 = net("fe80::1").bytes();
    plan.network.nameServers = {"192.168.1.53", "9.9.9.9"};
    plan.routes = {entry("0.0.0.0/0", physical), entry("0.0.0.0/1", tunnel), entry("128.0.0.0/1", tunnel),
                   entry("::/0", tunnel), entry("192.168.1.0/24", physical)};
    plan.tunnels = {tunnel};
    plan.pieced = {tunnel};
    plan.global = {"9.9.9.9"};
    return plan;
}

// Members are public: table rows edit the fixture.
class SplitRoutesTest : public ::testing::Test {
public:
    void SetUp() override {
        neighbours.policy = listPolicy(Policy::ListMode::allowlist, "listed.example\n203.0.113.0/24\n");
    }

    // A started service with `plan` in place and its first passes run.
    void start(std::optional<Plan> plan = standardPlan()) {
        routes->started();
        time.settle();
        Access::setPlan(*routes, std::move(plan));
    }
    size_t logged(const std::string& fragment) const {
        size_t count = 0;
        for (const auto& message : log.messages()) count += message.find(fragment) != std::string::npos;
        return count;
    }
    size_t added() const {
        size_t count = 0;
        for (const auto& sent : neighbours.routes.sent) count += sent.change == KernelRoutes::Change::add;
        return count;
    }

    platform::ManualTimeScope time;
    platform::LogCapture log;
    FakeNeighbours neighbours;
    std::shared_ptr<CountingSplitRoutes> routes = std::make_shared<CountingSplitRoutes>(neighbours);
};

}  // namespace fenwarden::testing
