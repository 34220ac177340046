/*
 * Covers what happens to the filter when the application quits: whether it is turned off, what is
 * stored for the next start, and how long the quit may wait. The tests set the controller's setup
 * and status directly and then watch the user defaults, the calls a fake daemon receives and the
 * completion callback. The decision and the quit rest on the same two inputs, a ready setup and
 * the last known status.
 */
#include <gtest/gtest.h>

#include "ConnectedFixture.h"

namespace fenwarden::testing {
namespace {

// Without revertIn the status has no revertAt, which means that the mode holds for good; otherwise
// the end is counted from the given time.
FilterStatus statusIn(Policy::Mode mode, std::optional<double> revertIn, platform::Date now) {
    FilterStatus status;
    status.mode = mode;
    if (revertIn) status.revertAt = now.adding(*revertIn);
    return status;
}

// A mode with an end counts like protection: "off for a while" would return to it after 60
// seconds, with the application gone. Without a status, or with a setup that isn't ready, nothing
// is turned off, even in enforce.
TEST(QuitTest, QuittingTurnsTheFilterOffWhenItProtectsOrWillReturnToProtection) {
    using Mode = Policy::Mode;
    const struct {
        const char* name;
        SetupState setup;
        std::optional<Mode> mode;
        std::optional<double> revertIn;
        bool turnsOff;
    } rows[] = {
        {"enforce", SetupState::ready(), Mode::enforce, {}, true},
        {"observe for good", SetupState::ready(), Mode::observe, {}, false},
        {"off for good", SetupState::ready(), Mode::off, {}, false},
        {"off for a while", SetupState::ready(), Mode::off, 60.0, true},
        {"observe for a while", SetupState::ready(), Mode::observe, 60.0, true},
        {"no status", SetupState::ready(), {}, {}, false},
        {"not ready", SetupState::installing(), Mode::enforce, {}, false},
    };
    for (const auto& row : rows) {
        ConnectedWorld world;
        world.controller->setup = row.setup;
        if (row.mode) world.controller->status = statusIn(*row.mode, row.revertIn, world.time.clock().now());
        EXPECT_EQ(world.controller->quitTurnsFilterOff(), row.turnsOff) << row.name;
    }
}

// The mode is stored as it was before the quit, not as the "off" that the quit sends. A temporary
// mode also keeps its end, in seconds since 1970: 725846400 + 978307200 + 60 = 1704153660.
TEST(QuitTest, QuitWhileProtectingStoresTheModeAndSetsOff) {
    const struct {
        const char* name;
        Policy::Mode mode;
        std::optional<double> revertIn;
        std::optional<platform::DefaultsValue::Dictionary> stored;
        bool sendsOff;
    } rows[] = {
        {"enforce: only the mode", Policy::Mode::enforce, {}, platform::DefaultsValue::Dictionary{{"mode", "enforce"}},
         true},
        {"off for a minute: the mode and its end since 1970", Policy::Mode::off, 60.0,
         platform::DefaultsValue::Dictionary{{"mode", "off"}, {"until", 725846400.0 + 978307200.0 + 60}}, true},
        {"off for good: nothing", Policy::Mode::off, {}, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectedWorld world;
        world.controller->setup = SetupState::ready();
        world.controller->status = statusIn(row.mode, row.revertIn, world.time.clock().now());
        bool quitDone = false;
        world.controller->quit([&] { quitDone = true; });
        // The quit ends through its callback, so the defaults and calls are read only once that
        // has run.
        ASSERT_TRUE(world.time.settleUntil([&] { return quitDone; }));
        const auto persisted = world.userDefaults.persisted();
        const auto stored = persisted.find("resumeAfterQuit");
        // A missing key and a stored dictionary must stay distinct: "off for good" may leave no
        // entry at all.
        EXPECT_EQ(stored == persisted.end() ? std::nullopt
                                            : std::optional(*stored->second.getIf<platform::DefaultsValue::Dictionary>()),
                  row.stored);
        const auto calls = world.daemon.calls();
        EXPECT_EQ(calls.size(), row.sendsOff ? 1u : 0u);
        if (row.sendsOff) {
            // The same call in both rows: the 60 seconds left in the second go into the stored
            // entry, not into revertAfter.
            EXPECT_EQ(calls[0], (testsupport::FakeFilterDaemon::Call{"setMode:revertAfter:reply:",
                                                                      {std::string("off"), 0.0}}));
        }
    }
}

// Neither the daemon nor the configuration store answers here, so only the time limit can finish
// the quit: it is still waiting at 1.9 seconds and done at 2.0.
TEST(QuitTest, ASilentDaemonAndAStuckProxyRequestHoldTheQuitForTwoSeconds) {
    ConnectedWorld world;
    world.daemon.setAnswering(false);
    world.configurations.hold = true;
    world.controller->setup = SetupState::ready();
    world.controller->status = statusIn(Policy::Mode::enforce, {}, world.time.clock().now());
    bool quitDone = false;
    world.controller->quit([&] { quitDone = true; });
    // Waits until the daemon has received the request, so that the clock moves while an answer is
    // really outstanding.
    ASSERT_TRUE(world.callsArrive(1));
    world.time.advance(1.9);
    EXPECT_FALSE(quitDone);
    world.time.advance(0.1);
    EXPECT_TRUE(quitDone);
}

}  // namespace
}  // namespace fenwarden::testing
