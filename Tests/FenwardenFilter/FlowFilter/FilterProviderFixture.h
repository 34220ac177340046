#pragma once

#include <utility>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "Support/Platform/FakeFlowHost.h"
#include "Tests/FenwardenFilter/FlowFilter/QuietWorld.h"
#include "Tests/FenwardenFilter/FilterState/FilterStateFixture.h"

namespace fenwarden::testing {

// Notes, from any thread, what the provider asked of its neighbours and its add-on.
class StepLog {
public:
    void note(std::string step) {
        std::lock_guard guard(lock);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> all() const {
        std::lock_guard guard(lock);
        return steps;
    }
    void clear() {
        std::lock_guard guard(lock);
        steps.clear();
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> steps;
};

class ProviderAddOn : public FakeAddOn {
public:
    ProviderAddOn(Calls& calls, StepLog& steps) : FakeAddOn(calls), steps(steps) {}
    void started() override { steps.note("addOn.started"); }
    void stopped() override { steps.note("addOn.stopped"); }
    void traffic(const platform::UUID& flow, int64_t sent, int64_t received, bool closed) override {
        std::lock_guard guard(lock);
        reports.push_back({flow, sent, received, closed});
    }

    struct Traffic {
        platform::UUID flow;
        int64_t sent;
        int64_t received;
        bool closed;
        bool operator==(const Traffic&) const = default;
    };
    std::vector<Traffic> traffic() const {
        std::lock_guard guard(lock);
        return reports;
    }

private:
    StepLog& steps;
    mutable std::mutex lock;
    std::vector<Traffic> reports;
};

// A provider made through a fake host over a filter state in a scratch
// folder, every neighbour faked and noted in `steps`.
class FilterProviderTest : public FilterStateTest {
protected:
    FilterProviderTest() { addOn = providerAddOn; }

    void TearDown() override {
        host.reset();
        provider.reset();
        FilterStateTest::TearDown();
    }

    bool runningFileExists() const { return std::filesystem::exists(folder / "running"); }

    FilterProvider::Neighbours fakes() {
        FilterProvider::Neighbours fake;
        fake.installNAT64Reader = [this] { steps.note("nat64Reader"); };
        fake.nat64NetworkChanged = [this] { steps.note("nat64Changed"); };
        fake.watchRoutes = [this](TunnelGuard::Listeners installed) {
            steps.note("watchRoutes");
            listeners = std::move(installed);
        };
        fake.setNativeChanged = [this](std::function<void()> callback) {
            steps.note("nativeChanged");
            nativeChanged = std::move(callback);
        };
        fake.setProxyChanged = [this](std::function<void()> callback) {
            steps.note("proxyChanged");
            proxyChanged = std::move(callback);
        };
        fake.loadGuard = [this] {
            steps.note(runningFileExists() ? "loadGuard after running" : "loadGuard");
            return guardTakenOver;
        };
        fake.loadLineage = [this] { steps.note(runningFileExists() ? "loadLineage after running" : "loadLineage"); };
        fake.startClientScan = [this] { steps.note("clientScan"); };
        fake.flushBlockLog = [this] { steps.note(runningFileExists() ? "flushBlockLog" : "flushBlockLog after clear"); };
        fake.saveNames = [this] { steps.note("saveNames"); };
        fake.saveGuard = [this] { steps.note("saveGuard"); };
        fake.saveLineage = [this] { steps.note("saveLineage"); };
        fake.guardFlowClosed = [this](const platform::UUID& flow, platform::Date) {
            steps.note("guardFlowClosed");
            return guardedFlows.contains(flow);
        };
        fake.appendToBlockLog = [this](const FilterEvent& event) {
            std::lock_guard guard(buildLock);
            appended.push_back(event);
        };
        fake.buildSystemRules = [this](std::optional<int64_t> cap) {
            std::lock_guard guard(buildLock);
            steps.note("build");
            ++builds;
            caps.push_back(cap);
            return rulesToBuild(cap);
        };
        fake.rulesApplied = [this](bool ok) {
            std::lock_guard guard(buildLock);
            appliedOutcomes.push_back(ok);
            return std::exchange(heldOutcome, {});
        };
        fake.earliestLingering = [this] {
            std::lock_guard guard(buildLock);
            return lingeringEnd;
        };
        fake.startProxySelfCheck = [this] {
            std::lock_guard guard(buildLock);
            ++selfChecks;
        };
        return fake;
    }

    // A world where nothing is known: no routes, identities or names, and
    // every question answers no.
    virtual FlowNeighbours flowFakes() {
        FlowNeighbours none = quietWorld();
        none.configuredAddOn = [this] { return addOn; };
        return none;
    }

    // `wanted` rules, fewer under a cap; with `distinctSets` each build
    // differs from the last, so every refresh reaches the host.
    SystemRules rulesToBuild(std::optional<int64_t> cap) const {
        SystemRules rules;
        const int64_t count = cap ? std::min(*cap, wanted) : wanted;
        for (int64_t i = 0; i < count; ++i) {
            SystemRule rule;
            rule.address = "10.0.0." + std::to_string(i);
            rule.prefix = 32;
            rules.rules.push_back(rule);
        }
        if (distinctSets) {
            SystemRule rule;
            rule.address = "192.0.2.1";
            rule.port = std::to_string(builds);
            rules.rules.push_back(rule);
        }
        return rules;
    }

    // Creates the provider through the host, which starts it at once.
    void enable() {
        state();
        host = platform::FakeFlowHost::make();
        host->enable([this] {
            provider = std::make_shared<FilterProvider>(state(), addOn,
                                                        platform::Logger("tech.tavrin.fenwarden", "filter"), fakes(),
                                                        flowFakes());
            return provider;
        });
    }

    // Starts with `taken` rules in force, every later build a changed set
    // of as many rules.
    void startHavingTaken(int64_t taken) {
        wanted = taken - 1;
        distinctSets = true;
        enable();
        settleAll();
        ASSERT_EQ(provider->ruleLimit().took, taken);
    }

    // Lets the host answer and the main queue run what that led to.
    void settleAll() {
        for (int round = 0; round < 3; ++round) {
            host->settle();
            time.settle();
        }
    }

    // Moves the manual clock on and settles what fell due.
    void advance(double seconds) {
        time.advance(seconds);
        settleAll();
    }

    // Expects exactly one more rule application `seconds` from now and none
    // `moment` before it.
    void expectOneApplicationAfter(double seconds, double moment = 0.01) {
        const size_t before = applications();
        advance(seconds - moment);
        EXPECT_EQ(applications(), before);
        advance(moment);
        EXPECT_EQ(applications(), before + 1);
    }

    size_t applications() const { return host->applications().size(); }

    StepLog steps;
    std::shared_ptr<ProviderAddOn> providerAddOn = std::make_shared<ProviderAddOn>(calls, steps);
    std::shared_ptr<platform::FakeFlowHost> host;
    std::shared_ptr<FilterProvider> provider;

    int64_t guardTakenOver = 0;
    std::set<platform::UUID> guardedFlows;
    int64_t wanted = 0;
    bool distinctSets = false;
    std::mutex buildLock;
    int64_t builds = 0;
    std::vector<std::optional<int64_t>> caps;
    std::vector<FilterEvent> appended;  // to the block log, under `buildLock`
    // After applications, under `buildLock`: the guard's answers and what was asked.
    TunnelGuard::Outcome heldOutcome;
    std::optional<platform::Date> lingeringEnd;
    std::vector<bool> appliedOutcomes;
    int selfChecks = 0;

    TunnelGuard::Listeners listeners;
    std::function<void()> nativeChanged;
    std::function<void()> proxyChanged;
};

}  // namespace fenwarden::testing
