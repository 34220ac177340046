/*
 * Checks how the provider, its switch and the sibling watch are tied together at start and stop.
 * Providers come from a factory that is called through the fake host, and settleAll lets the start
 * finish before its outcome is read. The watch's callback is the state that outlasts a provider: a
 * later start replaces it, so it must lead to the live provider, and it must go on telling split
 * routes after its provider is gone. The last test drives a start and a stop from a saved
 * configuration, through FilterSwitch on its queue.
 */
#include "FilterExtension/Host/FilterDataProvider.h"

#include <gtest/gtest.h>

#include "FilterExtension/Host/FilterSwitch.h"
#include "FilterExtension/Host/SavedConfiguration.h"
#include "FilterExtension/Host/TamselWatch.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Tests/FenwardenFilter/FlowFilter/FilterProviderFixture.h"

namespace fenwarden::testing {
namespace {

class CountingTamselWatch final : public TamselWatch {
public:
    void start() override { ++starts; }
    bool protecting() override { return false; }
    // Copies the callback under the lock and calls it after the lock is released, so a callback
    // that takes the same lock does not hang.
    void change() {
        std::function<void()> callback;
        {
            std::lock_guard guard(lock);
            callback = changed;
        }
        callback();
    }
    int starts = 0;
};

class CountingSplitRoutes final : public SplitRoutes {
public:
    void changed() override { ++changes; }
    int changes = 0;
};

class ExtensionEntryTest : public FilterProviderTest {
protected:
    ExtensionEntryTest() { distinctSets = true; }

    std::shared_ptr<FilterDataProvider> makeProvider() {
        return std::make_shared<FilterDataProvider>(state(), addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                    fakes());
    }

    // Starts a new provider through the host and lets its start finish.
    std::shared_ptr<FilterDataProvider> startThroughHost() {
        std::shared_ptr<FilterDataProvider> made;
        // The factory also stores the provider in made, so the test holds a reference of its own
        // that it can drop.
        host->enable([&] { return made = makeProvider(); });
        settleAll();
        return made;
    }
};

TEST_F(ExtensionEntryTest, EachStartBindsTheSiblingCallbackToTheNewProvider) {
    state();
    host = platform::FakeFlowHost::make();
    auto first = startThroughHost();
    ASSERT_EQ(host->startOutcome().completions, 1);
    EXPECT_FALSE(host->startOutcome().error);
    ASSERT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
    auto second = startThroughHost();
    // Still 1 after two starts, so the outcome covers the latest start alone.
    ASSERT_EQ(host->startOutcome().completions, 1);

    std::function<void()> changed;
    {
        std::lock_guard guard(TamselWatch::shared().lock);
        changed = TamselWatch::shared().changed;
    }
    ASSERT_TRUE(changed);
    // A callback still bound to the first provider would find it gone.
    first.reset();
    changed();
    expectOneApplicationAfter(1.0);
}

TEST_F(ExtensionEntryTest, ACallbackWhoseProviderIsGoneStillTellsSplitRoutes) {
    CountingTamselWatch watch;
    CountingSplitRoutes routes;
    auto provider = makeProvider();
    startTamselWatch(provider, watch, routes);
    startTamselWatch(provider, watch, routes);
    EXPECT_EQ(watch.starts, 2);  // the watch itself keeps to one stream
    // The second startTamselWatch call replaced the callback instead of adding one, so a single
    // change after the test lets the provider go counts 1, not 2.
    provider.reset();
    watch.change();
    EXPECT_EQ(routes.changes, 1);
}

TEST_F(ExtensionEntryTest, TheSavedConfigurationStartsTheProviderAndTerminationStopsIt) {
    const auto configurations = scratch / "etc";
    std::filesystem::create_directories(configurations);
    ASSERT_TRUE((SavedConfiguration{"tech.tavrin.fenwarden.filter", "Fenwarden", true})
                    .write(configurations / SavedConfiguration::filterFile));
    state();
    host = platform::FakeFlowHost::make();
    platform::DispatchQueue queue("filter-switch-test");
    auto filter = FilterSwitch::make(
        host, [this] { return provider = makeProvider(); }, configurations, queue,
        platform::Logger("tech.tavrin.fenwarden", "filter"));
    queue.sync([&] { filter->start(); });
    settleAll();
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_FALSE(host->startOutcome().error);
    EXPECT_TRUE(runningFileExists());

    // What the daemon's termination signal runs before it exits.
    steps.clear();
    // The recorded steps were cleared just before, so the flush looked for below belongs to this
    // stop and not to the start.
    queue.sync([&] { filter->stop(platform::NEProviderStopReason::userInitiated); });
    EXPECT_FALSE(runningFileExists());
    const auto stopped = steps.all();
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), "flushBlockLog after clear"), stopped.end());
    EXPECT_FALSE(queue.sync([&] { return filter->running(); }));
}

}  // namespace
}  // namespace fenwarden::testing
