/*
 * Drives the controller with a manual clock and a fake daemon, and checks when it asks for the
 * status and what an answer sets off. A status that arrives can settle the setup, change the shown
 * status, steer the DNS proxy and release the configuration and a pending mode to the daemon.
 * Calls and replies are not immediate, so the tests wait for them with callsArrive, settle or
 * settleUntil, while time limits are reached by advancing the clock. Table tests build a new world
 * for each row, so no row sees state from the one before.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "ConnectedFixture.h"
#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden::testing {
namespace {

FilterStatus statusIn(Policy::Mode mode) {
    FilterStatus status;
    status.mode = mode;
    return status;
}

TEST(StatusPollingTest, ThePeriodFollowsTheSetupTheStatusAndTheWindows) {
    // An open window shortens the period when the setup is ready, but not while it is waiting: the
    // same window gives 3 s in one row and 30 s in the other.
    const struct {
        const char* name;
        SetupState setup;
        bool statusKnown;
        bool window;
        std::optional<double> revertIn;
        double period;
    } rows[] = {
        {"ready, quiet", SetupState::ready(), true, false, {}, 30},
        {"ready, settings window open", SetupState::ready(), true, true, {}, 3},
        {"ready, no status yet", SetupState::ready(), false, false, {}, 3},
        {"waiting", SetupState::waiting(), false, true, {}, 30},
        {"installing", SetupState::installing(), false, false, {}, 3},
        {"a revert 10 s ahead", SetupState::ready(), true, false, 10.0, 11},
        {"a revert already past", SetupState::ready(), true, false, -5.0, 1},
        {"needs approval, revert far ahead", SetupState::needsApproval(), true, false, 3600.0, 30},
    };
    for (const auto& row : rows) {
        ConnectedWorld world;
        world.controller->setup = row.setup;
        world.windows.shown = row.window;
        if (row.statusKnown) {
            auto status = statusIn(Policy::Mode::enforce);
            // A planned revert moves the poll to a second after it, within the usual period: 10 s
            // ahead gives 11, 3600 s ahead stays at 30, and 5 s past gives 1 and not a negative
            // wait.
            if (row.revertIn) status.revertAt = world.time.clock().now().adding(*row.revertIn);
            world.controller->status = status;
        }
        EXPECT_EQ(world.controller->pollPeriod(), row.period) << row.name;
    }
}

TEST(StatusPollingTest, APollMayComeAFifthOfItsPeriodLate) {
    using Pending = platform::ManualClock::Pending;
    // Pending holds the delay and then how late the timer may fire: 30 / 5 = 6 for the quiet
    // period, 3 / 5 = 0.6 with a window open.
    const struct {
        bool window;
        Pending next;
    } rows[] = {{false, {30, 6}}, {true, {3, 0.6}}};
    for (const auto& row : rows) {
        ConnectedWorld world;
        world.controller->setup = SetupState::ready();
        world.controller->status = statusIn(Policy::Mode::enforce);
        world.windows.shown = row.window;
        world.controller->requestStatus();
        const auto pending = world.time.clock().pending();
        // Other timers may be pending too, so the test searches for this one and does not compare
        // the whole list.
        EXPECT_NE(std::find(pending.begin(), pending.end(), row.next), pending.end()) << row.next.after;
    }
}

TEST(StatusPollingTest, AnOutstandingQuestionIsWaitedForUpToTwentySeconds) {
    ConnectedWorld world;
    // With a silent daemon the first question stays outstanding for the rest of the test.
    world.daemon.setAnswering(false);
    world.controller->setup = SetupState::ready();
    world.controller->status = statusIn(Policy::Mode::enforce);  // polls every 30 s
    world.controller->requestStatus();
    ASSERT_TRUE(world.callsArrive(1));
    world.time.advance(15);
    world.controller->requestStatus();  // outstanding: only re-armed
    world.time.settle();
    EXPECT_EQ(world.daemon.calls().size(), 1u);
    EXPECT_FALSE(world.controller->unresponsive.get());
    // The age counts from the first question, 15 + 10 = 25 s. Had the request at 15 s restarted
    // it, only 10 s would have passed and nothing would be dropped.
    world.time.advance(10);
    world.controller->requestStatus();  // 25 s: dropped, unresponsive, asked again
    ASSERT_TRUE(world.callsArrive(2));
    EXPECT_TRUE(world.controller->unresponsive.get());
    // Dropping the question moves the generation on to 2, and a connection is in place again for
    // the repeated one.
    EXPECT_EQ(world.controller->generation, 2);
    EXPECT_TRUE(world.controller->connection);
}

TEST(StatusPollingTest, NoFirstStatusForTwentySecondsMeansUnresponsive) {
    ConnectedWorld world;
    world.daemon.script("statusWithReply:", {platform::Bytes{}});  // answers, never a status
    world.controller->setup = SetupState::installing();
    // An empty reply clears its question, so no single question grows too old here. What runs out
    // is the wait for a first status.
    world.time.advance(20);
    world.controller->requestStatus();
    world.time.settle();
    EXPECT_FALSE(world.controller->unresponsive.get());
    // The limit itself still counts as in time: 20 s is accepted and 20.5 s is too late.
    world.time.advance(0.5);
    world.controller->requestStatus();
    // Checked without settling, so the request itself must notice that the time has run out.
    EXPECT_TRUE(world.controller->unresponsive.get());
}

TEST(StatusPollingTest, OnlyShownChangesArePublishedButEveryStatusIsSeen) {
    ConnectedWorld world;
    // With settings still to send, handling a status would also send the configuration.
    world.controller->needsSettings = false;
    // Installed already: only the status changes are counted.
    world.controller->setup = SetupState::ready();
    world.changes = 0;
    std::vector<int64_t> seen;
    world.controller->onStatus = [&](const FilterStatus& status) { seen.push_back(status.counts.at("blocked")); };
    auto status = statusIn(Policy::Mode::enforce);
    status.splitRoutes = SplitRoutesReport{};
    // The first status is published because none was shown before. The second differs just in its
    // counts and sites, so the shown status keeps blocked at 1, while latest and onStatus get 2.
    for (const int64_t blocked : {1, 2}) {
        status.counts["blocked"] = blocked;
        status.splitRoutes->sites = blocked;
        world.controller->handleStatus(status);
    }
    EXPECT_EQ(world.changes, 1);
    EXPECT_EQ(world.controller->status.get()->counts.at("blocked"), 1);
    EXPECT_EQ(world.controller->latest->counts.at("blocked"), 2);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
    // The mode is a shown part, so this change is published and brings the count to 2.
    status.mode = Policy::Mode::off;
    world.controller->handleStatus(status);
    EXPECT_EQ(world.changes, 2);
}

TEST(StatusPollingTest, ASplitRoutesReportSteersTheDNSProxy) {
    const struct {
        const char* name;
        std::optional<SplitRoutesReport> splitRoutes;
        // An empty value stands for a wish left as it was, which is the true set just before the
        // status is handled.
        std::optional<bool> wanted;
    } rows[] = {
        {"no report: off", std::nullopt, false},
        {"on", SplitRoutesReport{.dnsProxy = true}, true},
        {"no wish: no change", SplitRoutesReport{}, std::nullopt},
    };
    for (const auto& row : rows) {
        ConnectedWorld world;
        world.controller->needsSettings = false;
        world.dnsProxy->wanted = false;
        world.dnsProxy->suspended = true;  // records the wish only
        auto status = statusIn(Policy::Mode::enforce);
        status.splitRoutes = row.splitRoutes;
        // Starting from true makes the first row prove that a missing report turns the wish off,
        // and the last that a report without a wish leaves it alone.
        world.dnsProxy->wanted = true;
        world.controller->handleStatus(status);
        EXPECT_EQ(world.dnsProxy->wanted, row.wanted.value_or(true)) << row.name;
    }
}

TEST(StatusPollingTest, ElsewhereHoldsTheConfigurationAndThePendingMode) {
    ConnectedWorld world;
    world.controller->pendingMode = FilterController::PendingMode{Policy::Mode::off, 60};
    // The same mode also lies in the stored defaults, so the test can see when that entry is
    // erased.
    world.userDefaults.set("resumeAfterQuit", platform::DefaultsValue::Dictionary{{"mode", "off"}});
    auto status = statusIn(Policy::Mode::enforce);
    // A status marked elsewhere must release neither the configuration nor the mode. Both stay
    // held until a status comes without the mark.
    status.elsewhere = true;
    world.controller->handleStatus(status);
    world.time.settle();
    EXPECT_TRUE(world.controller->needsSettings);
    EXPECT_TRUE(world.controller->pendingMode);
    status.elsewhere.reset();
    world.controller->handleStatus(status);
    ASSERT_TRUE(world.callsArrive(2));
    const auto calls = world.daemon.calls();
    // The order matters here: the configuration goes first and the mode change follows, with its
    // 60 s passed on as revertAfter.
    EXPECT_EQ(calls[0].first, "setConfiguration:reply:");
    EXPECT_EQ(calls[1], (testsupport::FakeFilterDaemon::Call{"setMode:revertAfter:reply:", {std::string("off"), 60.0}}));
    EXPECT_FALSE(world.controller->needsSettings);
    EXPECT_FALSE(world.controller->pendingMode);
    // The stored entry must go once the mode is handed over, or the next start would resume it
    // again.
    EXPECT_FALSE(world.userDefaults.persisted().contains("resumeAfterQuit"));
}

TEST(StatusPollingTest, TheModeStoredAtQuitIsResumedAsTheDaemonWouldHaveIt) {
    using Mode = Policy::Mode;
    using Pending = FilterController::PendingMode;
    const struct {
        // A mode whose time has run out gives way to its successor: off becomes enforce, enforce
        // becomes observe, and observe stays. An unknown mode leaves nothing pending.
        const char* name;
        // The two constants in the rows add up to the test clock's present in the unit of "until",
        // so 60 more leaves 60 s to run. A whole number is read like a double, while text or NaN
        // counts as no end.
        platform::DefaultsValue::Dictionary stored;
        // The second member is the seconds left before the mode reverts, and 0 means that it stays
        // for good.
        std::optional<Pending> pending;
    } rows[] = {
        {"off for another minute", {{"mode", "off"}, {"until", 725846400.0 + 978307200.0 + 60}}, Pending{Mode::off, 60}},
        {"off, run out", {{"mode", "off"}, {"until", 100.0}}, Pending{Mode::enforce, 0}},
        {"enforce, run out", {{"mode", "enforce"}, {"until", int64_t(100)}}, Pending{Mode::observe, 0}},
        {"observe, run out", {{"mode", "observe"}, {"until", 100.0}}, Pending{Mode::observe, 0}},
        {"enforce for good", {{"mode", "enforce"}}, Pending{Mode::enforce, 0}},
        {"until as text", {{"mode", "enforce"}, {"until", "soon"}}, Pending{Mode::enforce, 0}},
        {"until NaN", {{"mode", "observe"}, {"until", std::nan("")}}, Pending{Mode::observe, 0}},
        {"until 1e300", {{"mode", "off"}, {"until", 1e300}}, Pending{Mode::off, 1e300 - 725846400.0 - 978307200.0}},
        {"an unknown mode", {{"mode", "paused"}}, std::nullopt},
    };
    for (const auto& row : rows) {
        ConnectedWorld world;
        // start() reads the stored mode, so the entry has to be there before the call.
        world.defaults.insert_or_assign("resumeAfterQuit", row.stored);
        world.controller->start();
        EXPECT_EQ(world.controller->pendingMode, row.pending) << row.name;
    }
}

TEST(StatusPollingTest, ASecondNetworkChangeCancelsThePlannedPolls) {
    ConnectedWorld world;
    world.controller->start();
    world.time.settle();  // the monitor's first path plans polls too
    ASSERT_EQ(world.controller->settling.size(), 3u);
    // Keeps the first handles, because the controller's own list is refilled by the next change
    // and could no longer show that these were cancelled.
    const auto first = world.controller->settling;
    world.paths.set({platform::NWInterface{.name = "eth0"}});
    world.time.settle();
    for (const auto& planned : first) EXPECT_TRUE(planned.isCancelled());
    // Still three and not six: the new polls replace the old ones and are not added to them.
    EXPECT_EQ(world.controller->settling.size(), 3u);
}

TEST(StatusPollingTest, SendingTheConfigurationEndsAtTheReplyOrAfterTenSeconds) {
    for (const bool answering : {true, false}) {
        ConnectedWorld world;
        world.daemon.setAnswering(answering);
        bool done = false;
        // The callback must run in both cases, so a caller that waits for it is not held up
        // forever by a silent daemon.
        world.controller->sendConfiguration([&] { done = true; });
        ASSERT_TRUE(world.callsArrive(1));
        if (answering) {
            ASSERT_TRUE(world.time.settleUntil([&] { return done; }));
            EXPECT_TRUE(world.log.contains("settings sent: true"));
            continue;
        }
        // The silent daemon leaves just the time limit: at 9.9 s nothing has happened, and the
        // last 0.1 s reaches 10 s and ends the wait.
        world.time.advance(9.9);
        EXPECT_FALSE(done);
        world.time.advance(0.1);
        EXPECT_TRUE(done);
    }
}

}  // namespace
}  // namespace fenwarden::testing

namespace fenwarden::testing {
namespace {

TEST(StatusPollingTest, StartAsksAtOnceAndAgainWhenAWindowTakesTheFocus) {
    ConnectedWorld world;
    world.daemon.script("statusWithReply:", {bytesOf(encodeRecord(FilterStatus{}))});
    world.controller->start();
    ASSERT_TRUE(world.callsArrive(1));
    ASSERT_TRUE(world.time.settleUntil([&] { return world.controller->latest.has_value(); }));
    // The configuration goes out with the first status, and its reply asks again.
    ASSERT_TRUE(world.callsArrive(3));
    EXPECT_EQ(world.daemon.calls()[1].first, "setConfiguration:reply:");
    // Waits until the last question is answered. While one is outstanding, a further request is
    // only re-armed, and the fourth call would not come.
    ASSERT_TRUE(world.time.settleUntil([&] { return !world.controller->askedAt; }));
    world.windows.becomeKey();
    ASSERT_TRUE(world.callsArrive(4));
    // The calls so far are status, configuration, status, so index 3 is the one that the focus
    // caused.
    EXPECT_EQ(world.daemon.calls()[3].first, "statusWithReply:");
}

// A daemon that answers on the control socket is installed, whether the
// service manager started it or scripts/run did: both checks are done. A
// removal the user made stands.
TEST(StatusPollingTest, ADaemonThatAnswersIsInstalledHoweverItWasStarted) {
    const struct {
        const char* name;
        SetupState from;
        SetupState to;
    } rows[] = {
        {"waiting", SetupState::waiting(), SetupState::ready()},
        {"installing", SetupState::installing(), SetupState::ready()},
        {"failed", SetupState::failed("Unit fenwarden-filter.service not found."), SetupState::ready()},
        {"needs approval", SetupState::needsApproval(), SetupState::ready()},
        {"removed", SetupState::removed(), SetupState::removed()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectedWorld world;
        world.daemon.script("statusWithReply:", {bytesOf(encodeRecord(FilterStatus{}))});
        world.controller->setup = row.from;
        world.controller->requestStatus();
        ASSERT_TRUE(world.time.settleUntil([&] { return world.controller->latest.has_value(); }));
        EXPECT_EQ(world.controller->setup.get(), row.to);
        // Being active goes with ready, so the removed row must stay inactive although the daemon
        // answered.
        EXPECT_EQ(world.controller->extensionActive.get(), row.to == SetupState::ready());
    }
}

// Without the service, its activation fails; a daemon that answered meanwhile
// keeps the filter installed.
TEST(StatusPollingTest, AFailedActivationLeavesAnAnsweringDaemonInstalled) {
    ConnectedWorld world;
    world.daemon.script("statusWithReply:", {bytesOf(encodeRecord(FilterStatus{}))});
    // This activation stays unanswered while the status comes in, so its failure arrives after the
    // setup has already become ready.
    world.controller->activateExtension();
    world.controller->requestStatus();
    ASSERT_TRUE(world.time.settleUntil([&] { return world.controller->latest.has_value(); }));
    ASSERT_EQ(world.controller->setup.get(), SetupState::ready());
    ASSERT_TRUE(world.services.answer(ServiceError{"org.freedesktop.systemd1.NoSuchUnit", "Unit not found."}));
    world.time.settle();
    EXPECT_EQ(world.controller->setup.get(), SetupState::ready());
    // Passing the whole activation limit shows that a leftover timeout does not turn the setup to
    // failed either.
    world.time.advance(FilterController::activationLimit);
    EXPECT_EQ(world.controller->setup.get(), SetupState::ready());
}

}  // namespace
}  // namespace fenwarden::testing
