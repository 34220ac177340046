#pragma once

// A split-routes service over a fake kernel and scripted neighbours, with
// plans installed by the test in place of planning passes.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Support/SplitRoutesWorld.h"

namespace fenwarden::testing {

using Access = SplitRoutesTestAccess;
using Plan = SplitRoutes::Plan;
using Resolver = SplitRoutes::Resolver;

inline IPNetwork net(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return *IPNetwork::fromAddress(text);
    const auto host = *IPNetwork::fromAddress(text.substr(0, slash));
    return *IPNetwork::fromBytes(host.bytes(), std::stoi(text.substr(slash + 1)));
}

// The bytes of an address, as a router is given.
inline platform::Bytes addressBytes(const std::string& text) {
    // Held by name: the bytes are a view into the network.
    const IPNetwork network = net(text);
    const auto bytes = network.bytes();
    return {bytes.begin(), bytes.end()};
}

// Captured log lines that hold `fragment`.
inline size_t linesHolding(const platform::LogCapture& log, const std::string& fragment) {
    size_t count = 0;
    for (const auto& message : log.messages()) count += message.find(fragment) != std::string::npos;
    return count;
}

inline Policy listPolicy(Policy::ListMode mode, const std::string& text) {
    Policy policy;
    policy.mode = Policy::Mode::enforce;
    policy.listMode = mode;
    (mode == Policy::ListMode::allowlist ? policy.list : policy.blockList) = SharedSiteList(SiteList(text));
    return policy;
}

// Counts the passes that run and can hold one until the test lets it go.
class CountingSplitRoutes final : public SplitRoutes {
public:
    using SplitRoutes::SplitRoutes;

    std::atomic<int> passes = 0;
    std::function<void()> duringPass;

protected:
    // In place of planning: plans are the test's; a pass only notes the
    // generation it saw as planned.
    void runPass() override {
        ++passes;
        const int64_t generation = Access::tables(*this).generation;
        if (duringPass) duringPass();
        releaseWaiters(generation, false);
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
    plan.network.router6 = addressBytes("fe80::1");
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
    size_t logged(const std::string& fragment) const { return linesHolding(log, fragment); }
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

// A service that plans for itself: a physical network (index `physical`,
// both routers, one name server) and a tunnel taking IPv4 in two halves.
class RoutePlanning : public ::testing::Test {
public:
    void SetUp() override {
        world.config.splitRoutes = true;
        world.policy = listPolicy(Policy::ListMode::allowlist, "listed.example\n203.0.113.0/24\n");
        SplitRoutes::Network network;
        network.interface = "eth2";
        network.index = physical;
        network.router4 = platform::Bytes{192, 168, 1, 1};
        network.router6 = addressBytes("fe80::1");
        network.nameServers = {"192.168.1.53"};
        world.physical = network;
        world.tunnelLinks.tunnels = {tunnel};
        world.routes.routes = {entry("0.0.0.0/0", physical), entry("0.0.0.0/1", tunnel),
                               entry("128.0.0.0/1", tunnel), entry("192.168.1.0/24", physical)};
    }

    void start() {
        routes->started();
        time.settle();
    }
    void pass() {
        routes->changed();
        time.settle();
    }
    size_t logged(const std::string& fragment) const { return linesHolding(log, fragment); }

    platform::ManualTimeScope time;
    platform::LogCapture log;
    FakeNeighbours world;
    std::shared_ptr<SplitRoutes> routes = std::make_shared<SplitRoutes>(world);
};

}  // namespace fenwarden::testing
