/*
 * Checks the model's starting values and how it reports changes. Assigning a property stores the
 * value, runs that property's observers and announces a change of the whole object; the list-like
 * properties also advance a version counter of their own. The last test covers the helper that
 * shortens links for display.
 */
#include "Fenwarden/Core/UIModel.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

TEST(UIModelTest, AFreshModelHoldsTheInitialValues) {
    UIModel model;
    EXPECT_EQ(model.listMode.get(), Policy::ListMode::allowlist);
    EXPECT_EQ(model.logLimit.get(), 5000);
    EXPECT_EQ(model.refreshInterval.get(), 300);
    EXPECT_EQ(model.echoService.get(), "auto");
    EXPECT_EQ(model.trafficPeriod.get(), TrafficPeriod::week);
    // No value here means that no single route has been chosen.
    EXPECT_EQ(model.trafficRoute.get(), std::nullopt);
    EXPECT_EQ(model.trafficSort.get(), TrafficSort::traffic);
    EXPECT_EQ(model.trafficList.get(), TrafficList::programs);
    EXPECT_TRUE(model.searchingPrograms.get());
    EXPECT_TRUE(model.openAtLogin.get());
    EXPECT_TRUE(model.checkForUpdates.get());
    EXPECT_TRUE(model.showNotifications.get());
    EXPECT_TRUE(model.checkLookups.get());
    EXPECT_TRUE(model.checkRoutes.get());
    EXPECT_TRUE(model.allowServer.get());
    EXPECT_TRUE(model.showAlerts.get());
    EXPECT_FALSE(model.splitRoutes.get());
    EXPECT_FALSE(model.trafficStatistics.get());
    EXPECT_FALSE(model.logComplete.get());
    EXPECT_EQ(model.trafficAddresses.get(), TrafficReport::Addresses{});
    EXPECT_EQ(model.trafficAddresses.get().day, "");
    EXPECT_TRUE(model.actions.expired());
    EXPECT_EQ(model.entriesVersion, 0);
    EXPECT_EQ(model.closedVersion, 0);
    EXPECT_EQ(model.trafficAddressesVersion, 0);
}

TEST(UIModelTest, EachAssignmentAdvancesOnlyItsOwnCounterAfterTheStore) {
    UIModel model;
    const std::vector<ListEntry> list{{"example.org", false}};
    std::vector<int64_t> versionsSeenByHandlers;
    // Skipping the current value keeps the subscription itself from adding an entry, and leaving
    // duplicates in lets the second, equal assignment reach the handler.
    auto subscription = model.entries.observe(
        [&](const std::vector<ListEntry>&) { versionsSeenByHandlers.push_back(model.entriesVersion); },
        {.skipCurrent = true, .removeDuplicates = false});

    model.entries = list;
    model.entries = list;
    // The counter counts assignments, not differences: the same list stored twice gives 2.
    EXPECT_EQ(model.entriesVersion, 2);
    // The handler runs before the counter moves, so it sees 0 during the first assignment and 1
    // during the second. Code that reads the version inside a handler gets the number from before
    // the change.
    EXPECT_EQ(versionsSeenByHandlers, (std::vector<int64_t>{0, 1}));

    model.closedEntries = list;
    EXPECT_EQ(model.closedVersion, 1);
    EXPECT_EQ(model.entriesVersion, 2);

    // Even a value equal to the initial one advances the counter.
    model.trafficAddresses = TrafficReport::Addresses{};
    EXPECT_EQ(model.trafficAddressesVersion, 1);
    EXPECT_EQ(model.entriesVersion, 2);
}

TEST(UIModelTest, EveryAssignmentAnnouncesTheObjectChange) {
    UIModel model;
    int announcements = 0;
    auto subscription = model.objectWillChange().observe([&] { ++announcements; });
    // The limit is already 5000, yet the assignment is announced, which makes two announcements
    // with the next line.
    model.logLimit = 5000;
    model.trafficSearch = "mail";
    EXPECT_EQ(announcements, 2);
}

TEST(UIModelTest, StripSchemeDropsOnlyAnHTTPSchemeOfAnyCase) {
    struct Case {
        std::string link;
        std::string shown;
    };
    // Only http or https followed by :// is dropped, in any mix of capitals, and the rest keeps
    // its own case. A single slash, another scheme or a longer word such as httpx leaves the link
    // whole.
    const std::vector<Case> cases{
        {"https://lists.example/Block.txt", "lists.example/Block.txt"},
        {"HTTPS://Lists.Example/a", "Lists.Example/a"},
        {"Http://host/Path", "host/Path"},
        {"ftp://host/file", "ftp://host/file"},
        {"https:/host", "https:/host"},
        {"httpx://host", "httpx://host"},
        {"http:host", "http:host"},
        {"https://", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripScheme(c.link), c.shown) << c.link;
}

}  // namespace
}  // namespace fenwarden
