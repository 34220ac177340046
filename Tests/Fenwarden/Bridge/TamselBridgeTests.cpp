/*
 * Checks how the bridge takes over settings from Tamsel and how it tells the user when the filter
 * has given way to it. The adoption tests apply a transfer to prepared settings, or turn settings
 * that were read into such a transfer. The notice test feeds sequences of statuses to the bridge
 * and looks at the notifications posted and withdrawn. Table rows run in a world of their own, so
 * only the statuses within a row influence each other.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;

TEST(TamselAdoptionTest, CarryingOverSettingsInOrder) {
    struct Case {
        std::string label;
        std::vector<std::string> whiteList;  // this product's, before
        TamselTransfer transfer;
        Mode mode;
        std::vector<std::string> list;  // of the mode after
        // The expected number of requests to take programs, not the number of programs: a transfer
        // with two programs still makes one request, and one with none makes no request.
        size_t programCalls;
    } cases[] = {
        {"a black-list summary over a white list with an address keeps white-list mode",
         {"mine.example"},
         {Mode::blocklist, {}, {"b.example"}, false, 1},
         Mode::allowlist,
         {"mine.example"},
         1},
        {"a black-list summary over an empty page switches",
         {},
         {Mode::blocklist, {"a.example"}, {"b.example", "c.example b.example", "not an address!"}, true, 0},
         Mode::blocklist,
         {"b.example", "c.example"},
         0},
        {"no mode: the current one's list",
         {"mine.example"},
         {std::nullopt, {"a.example", "mine.example"}, {}, false, 2},
         Mode::allowlist,
         {"mine.example", "a.example"},
         1},
    };
    for (const auto& test : cases) {
        BridgeWorld world;
        world.settings->setEntries(test.whiteList, false);
        // Planted to show that adoption leaves the closed list alone in every row.
        world.settings->setEntries({"closed.example"}, true);
        world.bridge->adoptTamselSettings(test.transfer);
        EXPECT_EQ(world.settings->listMode.get(), test.mode) << test.label;
        EXPECT_EQ(world.settings->entries(false), test.list) << test.label;
        EXPECT_EQ(world.settings->entries(true), std::vector<std::string>{"closed.example"}) << test.label;
        EXPECT_EQ(world.settings->checkLookups.get(), test.transfer.checkLookups) << test.label;
        if (test.programCalls > 0) {
            // The programs are asked for again after they have been taken over, so the arrival of
            // that question shows that the exchange has got that far.
            ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf("secureConnectionAppsWithReply:") > 0; }));
        }
        // Two calls for each request: the taking over and the question that follows. The bridge
        // was not started, so there are no others.
        world.fence(2 * test.programCalls);
        EXPECT_EQ(world.callsOf("takeTamselProgramsWithReply:"), test.programCalls) << test.label;
    }
}

// The callback has to run within the call itself: the results are compared without letting any
// pending work run. No settings give no transfer, while settings without a policy give one with no
// mode, empty lists, lookups checked and one allowed program.
TEST(TamselAdoptionTest, TheSummaryIsHandedOnAtOnce) {
    BridgeWorld world;
    std::vector<std::optional<TamselTransfer>> summaries;
    const auto keep = [&](std::optional<TamselTransfer> given) { summaries.push_back(given); };
    SecureConnectionApp allowed;
    allowed.id = "org.example.Vpn";
    allowed.state = SecureConnectionApp::State::allowed;
    world.bridge->readTamselSettings(std::nullopt, keep);
    world.bridge->readTamselSettings(TamselSettings{std::nullopt, {allowed}}, keep);
    EXPECT_EQ(summaries, (std::vector<std::optional<TamselTransfer>>{
                             std::nullopt, TamselTransfer{std::nullopt, {}, {}, true, 1}}));
}

// Leaves filtering absent by default, which the notice test treats differently from a present
// false.
FilterStatus status(bool yielded, Policy::Mode mode = Policy::Mode::enforce, std::optional<bool> filtering = {}) {
    FilterStatus status;
    status.yieldedToTamsel = yielded;
    status.mode = mode;
    status.filtering = filtering;
    return status;
}

// A notice is due when the filter has stepped aside in enforce mode and filtering is not reported
// as false. It is posted once, and needs either a finished setup or an earlier status in which the
// filter was protecting.
TEST(TamselNoticeTest, NoticeSequences) {
    const auto enforcing = status(true);
    const auto protecting = status(false);
    struct Case {
        std::string label;
        std::optional<bool> setupDone;
        bool notifications;
        bool refuses;
        std::vector<FilterStatus> statuses;
        size_t posted;
        std::vector<std::vector<std::string>> withdrawn;
        // Whether the bridge still regards the user as told. It stays false when a notice is
        // refused or notifications are off, so a later status can try again, and withdrawing a
        // notice resets it.
        bool told;
    } cases[] = {
        {"first status after setup tells once", true, true, false, {enforcing, enforcing}, 1, {}, true},
        {"first status before setup tells nothing", std::nullopt, true, false, {enforcing, enforcing}, 0, {}, false},
        {"stepping aside after protecting tells regardless of setup",
         false, true, false, {protecting, enforcing}, 1, {}, true},
        {"observe mode withdraws and tells nothing",
         true, true, false, {enforcing, status(true, Policy::Mode::observe)}, 1, {{"tamsel"}}, false},
        {"not filtering does not count", true, true, false, {status(true, Policy::Mode::enforce, false)}, 0, {}, false},
        {"filtering counts", true, true, false, {status(true, Policy::Mode::enforce, true)}, 1, {}, true},
        {"a withdrawn notice tells again only after setup",
         std::nullopt, true, false, {protecting, enforcing, protecting, status(true, Policy::Mode::off), enforcing},
         1, {{"tamsel"}}, false},
        {"notifications off", true, false, false, {enforcing, enforcing}, 0, {}, false},
        {"a refused notice is tried with the next status", true, true, true, {enforcing, enforcing}, 0, {}, false},
    };
    for (const auto& test : cases) {
        BridgeWorld world;
        // The key is written only when the row has a value, so a setup that was never recorded is
        // tested as well as one stored as false.
        if (test.setupDone) world.userDefaults.set("setupDone", *test.setupDone);
        world.bridge->model.showNotifications = test.notifications;
        world.notifications.refuses = test.refuses;
        for (const auto& each : test.statuses) {
            world.bridge->tellTamselConflict(each);
            // Lets the outcome of posting reach the bridge before the next status, which depends
            // on whether the notice was accepted.
            world.time.settle();
        }
        EXPECT_EQ(world.notifications.posted.size(), test.posted) << test.label;
        EXPECT_EQ(world.notifications.removals, test.withdrawn) << test.label;
        EXPECT_EQ(world.bridge->toldTamsel, test.told) << test.label;
        // Without a posted notice there is no first element to look at below.
        if (test.posted == 0) continue;
        EXPECT_EQ(world.notifications.posted[0],
                  (NotificationRequest{"tamsel", "The Fenwarden filter isn't working", "Remove Fenwarden Tamsel."}))
            << test.label;
        // Holds even in the rows where the notice was withdrawn later: the id stays recorded for
        // this run.
        EXPECT_TRUE(world.bridge->postedThisRun.contains("tamsel")) << test.label;
    }
}

}  // namespace
}  // namespace fenwarden::testing
