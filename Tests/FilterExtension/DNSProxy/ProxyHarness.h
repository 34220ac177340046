/*
 * Lets a test drive a real DNSProxyProvider over fakes: the provider asks for routes, resolvers
 * and interfaces through its services, and the harness answers from members the test fills in.
 * What the provider asked or learned is kept for the test to check. Callbacks waiting for routes
 * run only when the test calls settle, so no real time passes. The services point back into the
 * harness, which therefore has to outlive the provider's work.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "Support/Platform/FakePathSource.h"

namespace dnstest {

using fenwarden::SplitRoutes;
using Resolver = SplitRoutes::Resolver;

// Split routes that answer what the test sets and keep what they were asked.
class FakeSplitRoutes final : public SplitRoutes {
public:
    void changed() override { ++changes; }
    void flushResolverCache() override { ++flushes; }
    // Every question is recorded, also one without a name, which gets a default Resolver. If
    // `answer` says wait but the caller will not wait, it gets `settled` instead; a caller that
    // waits sees the wait itself.
    Resolver resolver(const std::optional<std::string>& name, bool waits) override {
        std::lock_guard guard(fakeLock);
        asked.emplace_back(name, waits);
        if (!name) return {};
        if (answer.kind == Resolver::Kind::wait && !waits) return settled;
        return answer;
    }
    // The seconds are only noted for the test; no timer starts, and `then` stays queued until
    // settle.
    void whenRoutesSettled(double seconds, std::function<void()> then) override {
        std::lock_guard guard(fakeLock);
        waitedFor = seconds;
        waiting.push_back(std::move(then));
    }
    // Takes the callbacks out under the lock but runs them after releasing it, because one that
    // calls back into resolver or whenRoutesSettled would otherwise deadlock on the same mutex. A
    // callback that queues another leaves it for the next settle.
    void settle() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(fakeLock);
            due.swap(waiting);
        }
        for (auto& each : due) each();
    }

    std::mutex fakeLock;
    std::atomic<int> changes{0};
    std::atomic<int> flushes{0};
    Resolver answer;
    Resolver settled;
    std::vector<std::pair<std::optional<std::string>, bool>> asked;
    std::vector<std::function<void()>> waiting;
    double waitedFor = 0;
};

// A provider over fakes: split routes, route answers from two tables, the
// given interfaces (real when listed in `real`) and a record of what it learned.
struct ProxyHarness {
    // Declared before `routes`, which is bound to the object this pointer owns; members initialise
    // in declaration order.
    std::shared_ptr<FakeSplitRoutes> sharedRoutes = std::make_shared<FakeSplitRoutes>();
    FakeSplitRoutes& routes = *sharedRoutes;
    platform::FakePathSource paths;
    std::vector<std::string> real{"lo", "eth0"};
    std::map<std::string, std::string> tables, connected;
    std::atomic<int> routeQuestions{0};
    std::mutex learnedLock;
    std::vector<platform::Bytes> learned;
    std::shared_ptr<fenwarden::DNSProxyProvider> provider;

    explicit ProxyHarness(std::vector<platform::NWInterface> interfaces) {
        paths.set(std::move(interfaces));
        std::vector<platform::NWPathMonitor> monitors;
        monitors.emplace_back(paths, std::nullopt, std::vector<platform::NWInterface::InterfaceType>{});
        fenwarden::DNSProxyProvider::Services services;
        services.splitRoutes = sharedRoutes;
        services.routeTable = [this](const std::string& address) { return look(tables, address); };
        services.routeInterface = [this](const std::string& address) { return look(connected, address); };
        // Looks at `real` on each question, so a test can change the list after construction.
        services.isRealNetwork = [this](const std::string& name) {
            return std::find(real.begin(), real.end(), name) != real.end();
        };
        services.learn = [this](platform::ByteSpan reply, bool) {
            std::lock_guard guard(learnedLock);
            learned.emplace_back(reply.begin(), reply.end());
        };
        provider = fenwarden::DNSProxyProvider::make(
            services, std::make_unique<fenwarden::RealInterfaces>(std::move(monitors)), platform::Logger("test", "dns"));
    }
    // Stops the proxy while the tables, locks and records that the services reach through `this`
    // still exist.
    ~ProxyHarness() { provider->stopProxy(platform::NEProviderStopReason::none, [] {}); }

    // Counts each lookup in either table, hits and misses alike, so a test can tell whether a
    // route was asked for again.
    std::optional<std::string> look(const std::map<std::string, std::string>& table, const std::string& address) {
        ++routeQuestions;
        auto found = table.find(address);
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
    // Returns a copy made under the lock, so the test can inspect it while more replies are
    // learned.
    std::vector<platform::Bytes> learnedSoFar() {
        std::lock_guard guard(learnedLock);
        return learned;
    }
};

}  // namespace dnstest
