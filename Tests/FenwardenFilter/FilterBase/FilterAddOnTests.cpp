/*
 * Pins what an add-on answers when it overrides nothing: yes/no questions give false, lookups give
 * nothing, and a wait for a site's exit calls back before it returns. A small subclass then shows
 * that an override changes its own answer and leaves the rest at their defaults.
 */
#include "FenwardenFilter/FilterBase/FilterAddOn.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using fenwarden::FilterAddOn;

TEST(FilterAddOn, QuestionsAnswerFalseOrNothingByDefault) {
    auto addOn = std::make_shared<FilterAddOn>();
    EXPECT_FALSE(addOn->extendedRules());
    EXPECT_FALSE(addOn->yields());
    EXPECT_FALSE(addOn->watchesSites());
    EXPECT_FALSE(addOn->keepsSiteFlows());
    EXPECT_FALSE(addOn->followsNetwork());
    EXPECT_FALSE(addOn->readsAnswers());
    EXPECT_FALSE(addOn->readsNames());
    EXPECT_FALSE(addOn->siteExit({"example.org"}, "tun0"));
    EXPECT_FALSE(addOn->wantsName("192.0.2.1"));
    EXPECT_FALSE(addOn->refusesDiscovery("192.0.2.53"));
    EXPECT_FALSE(addOn->refusesIntoTunnel("example.org", "192.0.2.1"));
    EXPECT_FALSE(addOn->routeJustMade("192.0.2.1"));
    EXPECT_FALSE(addOn->listedSite("192.0.2.1"));
}

TEST(FilterAddOn, WaitingForASiteExitEndsAtOnceOnTheCallingThreadByDefault) {
    FilterAddOn addOn;
    int calls = 0;
    std::thread::id ranOn;
    // The callback changes locals through references without a lock, which works because the
    // default runs it on this thread before the call returns.
    addOn.whenExitSettled("example.org", 7.0, [&] {
        ++calls;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(FilterAddOn, AnAddOnOverridesOnlyTheHooksItNeeds) {
    struct Watching : FilterAddOn {
        bool watchesSites() const override { return true; }
        std::optional<std::string> listedSite(const std::string& address) override {
            return address == "192.0.2.1" ? std::optional<std::string>("example.org") : std::nullopt;
        }
    };
    std::shared_ptr<FilterAddOn> addOn = std::make_shared<Watching>();
    EXPECT_TRUE(addOn->watchesSites());
    EXPECT_EQ(addOn->listedSite("192.0.2.1"), "example.org");
    EXPECT_FALSE(addOn->listedSite("192.0.2.2"));
    EXPECT_FALSE(addOn->yields());
}
