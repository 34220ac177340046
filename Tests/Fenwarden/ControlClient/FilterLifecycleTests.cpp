/*
 * Drives the controller's activation, retry, start-up and removal through a fixture that scripts
 * its surroundings: service manager, saved configurations, daemon, clock, defaults and log. A test
 * puts the controller in a state, calls one entry point, lets the scripted services answer, and
 * then compares the setup with what was asked, stored and logged. Requests and their answers are
 * separate steps, so a test can look at the controller between the two or answer late. Time moves
 * only when a test advances or settles it, which lets the limits be checked at their exact edge.
 */
#include <gtest/gtest.h>

#include "ControlClientFixture.h"

namespace fenwarden::testing {
namespace {

// Its message is expected word for word in the failed setup and in the log lines, so the tests
// build those expectations from refused.message.
const ServiceError refused{"org.freedesktop.systemd1.JobFailed", "Job for fenwarden-filter.service failed."};
const ServiceError noAgent{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required."};
// Read in two ways: an activation fails with the notInstalled text in place of this message, while
// a removal takes it as success.
const ServiceError notFound{"org.freedesktop.systemd1.NoSuchUnit", "Unit fenwarden-filter.service not found."};
// Used as a save error, not as a service outcome: the setup then fails without a cause, where
// refused in the same place keeps its message.
const ServiceError denied{"org.freedesktop.DBus.Error.AccessDenied", "Access denied."};
const std::string notInstalled =
    "The filter's service isn't installed on this computer: install it with scripts/run --install, or start the "
    "filter with scripts/run.";


// Each row runs one activation to its end. The service manager's answer decides first: with an
// error no configuration is loaded. After a success the filter is loaded, and it is enabled and
// saved only when none is saved or the saved one is off.
TEST(FilterLifecycleTest, AnActivationMovesTheSetupByItsOutcomeAndTheSavedFilter) {
    const struct {
        const char* name;
        SetupState from;
        // Empty means that the service manager reports success; a value is the error it answers
        // with.
        std::optional<ServiceError> outcome;
        std::optional<SavedConfiguration> saved;
        std::optional<std::string> loadError;
        std::optional<ServiceError> saveError;
        SetupState to;
        // The configuration requests in the order they were answered. A failing request is listed
        // too, so "save fails" still shows "enable filter".
        std::vector<std::string> configurationSteps;
        // What the store holds at the end. Empty after a failed save, since a refused save must
        // not leave a half-made entry behind.
        std::optional<SavedConfiguration> savedAfter;
    } rows[] = {
        {"none saved: enabled and saved", SetupState::waiting(), {}, {}, {}, {}, SetupState::ready(),
         {"load filter", "enable filter"}, ourFilter(true)},
        {"saved and on: nothing saved", SetupState::removed(), {}, ourFilter(true), {}, {}, SetupState::ready(),
         {"load filter"}, ourFilter(true)},
        {"turned off by the user: on again, description kept", SetupState::installing(), {}, ourFilter(false, "Mine"), {},
         {}, SetupState::ready(), {"load filter", "enable filter"}, ourFilter(true, "Mine")},
        {"failed before", SetupState::failed("earlier"), {}, ourFilter(true), {}, {}, SetupState::ready(), {"load filter"},
         ourFilter(true)},
        {"load fails", SetupState::needsApproval(), {}, {}, "filter.json: unreadable or malformed", {},
         SetupState::failed("filter.json: unreadable or malformed"), {"load filter"}, {}},
        {"save fails", SetupState::installing(), {}, {}, {}, refused, SetupState::failed(refused.message),
         {"load filter", "enable filter"}, {}},
        // The page says the permission's own sentence for a failure without a cause.
        {"save refused by the administrator", SetupState::installing(), {}, {}, {}, denied, SetupState::failed({}),
         {"load filter", "enable filter"}, {}},
        {"second activation while ready loads nothing", SetupState::ready(), {}, ourFilter(false), {}, {}, SetupState::ready(),
         {}, ourFilter(false)},
        {"no agent to approve", SetupState::installing(), noAgent, {}, {}, {}, SetupState::needsApproval(), {}, {}},
        {"request failed", SetupState::ready(), refused, {}, {}, {}, SetupState::failed(refused.message), {}, {}},
        {"no such service", SetupState::installing(), notFound, {}, {}, {}, SetupState::failed(notInstalled), {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerFixture world;
        // Assigned directly, so that a row can begin in a state that would otherwise take several
        // steps to reach, such as needsApproval.
        world.controller->setup = row.from;
        // Without a saved filter the map gets no entry at all; the lookup at the end of the loop
        // relies on that to tell "none saved" from "saved but off".
        if (row.saved) world.configurations.saved[Kind::filter] = *row.saved;
        if (row.loadError) world.configurations.loadError[Kind::filter] = *row.loadError;
        if (row.saveError) world.configurations.saveError[Kind::filter] = *row.saveError;

        world.controller->activateExtension();
        world.answerServices(row.outcome);

        // One request in every row, including those that start from ready: a second activation
        // still asks the service manager, it just doesn't load the filter again.
        EXPECT_EQ(world.services.asked(), std::vector<std::string>{"activate"});
        EXPECT_EQ(world.controller->setup.get(), row.to);
        // Follows the service manager's answer alone. In "load fails" the setup ends as failed,
        // yet the extension counts as active because the service did start.
        EXPECT_EQ(world.controller->extensionActive.get(), !row.outcome);
        EXPECT_EQ(world.configurations.answered, row.configurationSteps);
        const auto saved = world.configurations.saved.find(Kind::filter);
        EXPECT_EQ(saved == world.configurations.saved.end() ? std::nullopt : std::optional(saved->second),
                  row.savedAfter);
    }
}

TEST(FilterLifecycleTest, LogLinesNameTheStepAndTheOutcome) {
    ControllerFixture world;
    world.controller->activateExtension();
    EXPECT_EQ(world.controller->setup.get(), SetupState::installing());
    world.answerServices();
    EXPECT_EQ(world.log.messages(), (std::vector<std::string>{"extension request finished (0)", "filter enabled"}));
    // Emptied so that the last expectation sees just the retry's lines; a refused request logs one
    // line and no "filter enabled".
    world.log.clear();
    world.controller->retryActivation();
    world.answerServices(refused);
    EXPECT_EQ(world.log.messages(), (std::vector<std::string>{"extension: " + refused.message}));
}

// A service manager that never answers (none on the bus, or one that
// hangs) does not leave the page turning: after the limit it says why, and an
// answer that comes later still counts.
TEST(FilterLifecycleTest, AnActivationWithoutAnswerFailsAfterItsLimit) {
    ControllerFixture world;
    world.controller->activateExtension();
    // One second short of the limit the setup must still be installing; the next step lands
    // exactly on the limit, which already counts as too late.
    world.time.advance(FilterController::activationLimit - 1);
    EXPECT_EQ(world.controller->setup.get(), SetupState::installing());
    world.time.advance(1);
    EXPECT_EQ(world.controller->setup.get(), SetupState::failed("The service manager did not answer in 60 seconds."));

    // The answer arrives when the setup has already failed, and still takes it to ready.
    world.answerServices();
    EXPECT_EQ(world.controller->setup.get(), SetupState::ready());
    EXPECT_TRUE(world.controller->extensionActive.get());
    // Lets a whole further limit pass: one still pending after the answer would by now have turned
    // ready into failed.
    world.time.advance(FilterController::activationLimit);
    EXPECT_EQ(world.controller->setup.get(), SetupState::ready()) << "an answered activation has no limit";
}

TEST(FilterLifecycleTest, RetryStartsOverFromAnyState) {
    ControllerFixture world;
    world.controller->setup = SetupState::failed("boom");
    world.controller->setUnresponsive(true);
    // Moves the clock away from the start, so a silentSince taken before the retry can't equal the
    // current time in the check below.
    world.time.advance(30);
    world.controller->retryActivation();
    // Still installing because nothing has answered the services; the retry itself leaves the
    // failure and clears the unresponsive mark.
    EXPECT_EQ(world.controller->setup.get(), SetupState::installing());
    EXPECT_FALSE(world.controller->unresponsive.get());
    EXPECT_EQ(world.controller->silentSince, world.time.clock().now());
    EXPECT_EQ(world.services.asked(), std::vector<std::string>{"activate"});
}

// Either sign is enough to activate: a setupDone of true, even with no filter saved, or a saved
// filter without setupDone. The string "yes" isn't converted to true.
TEST(FilterLifecycleTest, StartUpActivatesWhenSetUpOrWhenAFilterIsSaved) {
    const struct {
        const char* name;
        std::optional<platform::DefaultsValue> setupDone;
        bool saved;
        // Changes the setup between the start-up call and the load's answer. The answer must then
        // neither activate nor overwrite the newer state.
        bool changedFirst;
        std::vector<std::string> asked;
        SetupState to;
    } rows[] = {
        {"set up", platform::DefaultsValue(true), false, false, {"activate"}, SetupState::installing()},
        {"never set up, filter saved", std::nullopt, true, false, {"activate"}, SetupState::installing()},
        {"never set up, nothing saved", std::nullopt, false, false, {}, SetupState::waiting()},
        {"not a Boolean", platform::DefaultsValue("yes"), false, false, {}, SetupState::waiting()},
        {"changed before the load answered", std::nullopt, false, true, {}, SetupState::needsApproval()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerFixture world;
        if (row.setupDone) world.defaults.insert_or_assign("setupDone", *row.setupDone);
        if (row.saved) world.configurations.saved[Kind::filter] = ourFilter(true);
        world.controller->activateIfSetUp();
        // Has to stand before settle(), which is what delivers the load's answer.
        if (row.changedFirst) world.controller->setup = SetupState::needsApproval();
        world.time.settle();
        EXPECT_EQ(world.services.asked(), row.asked);
        EXPECT_EQ(world.controller->setup.get(), row.to);
    }
}

TEST(FilterLifecycleTest, AnEqualSetupChangesNothing) {
    ControllerFixture world;
    // Puts ten seconds between the start and now, so that a silentSince wrongly renewed by one of
    // the assignments would differ from the value kept in before.
    world.time.advance(10);
    const auto before = world.controller->silentSince;
    world.controller->setup = SetupState::installing();
    world.controller->setup = SetupState::failed("a");
    world.controller->setup = SetupState::failed("a");
    // Had the repeated failed("a") been counted, this number and the later 3 would both be one
    // higher. A failure with another text, "b", is a different value and does count.
    EXPECT_EQ(world.changes, 1);
    EXPECT_EQ(world.controller->silentSince, before);
    world.controller->setup = SetupState::failed("b");
    world.controller->setup = SetupState::ready();
    EXPECT_EQ(world.changes, 3);
    // Reaching ready restarts the silence count; installing and failed left it alone.
    EXPECT_EQ(world.controller->silentSince, world.time.clock().now());
}

// An equal or higher next version replaces, a lower one cancels. The whole text must be an integer
// that fits: " 3" doesn't count as 3, or it would replace "2", and 99999999999999999999 is too
// large to be read and so doesn't hold back "1".
TEST(FilterLifecycleTest, ReplacementComparesBundleVersionsAsIntegers) {
    ControllerFixture world;
    const struct {
        const char* existing;
        const char* next;
        ReplacementAction action;
    } rows[] = {
        {"7", "7", ReplacementAction::replace},      {"8", "7", ReplacementAction::cancel},
        {"1.2", "3", ReplacementAction::replace},    {"3", "1.2", ReplacementAction::cancel},
        {"+5", "5", ReplacementAction::replace},     {"-1", "", ReplacementAction::replace},
        {"", "-1", ReplacementAction::cancel},       {"99999999999999999999", "1", ReplacementAction::replace},
        {"2", "+-3", ReplacementAction::cancel},     {"2", " 3", ReplacementAction::cancel},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(replacementAction(row.existing, row.next), row.action) << row.existing << " → " << row.next;
    }
}

// A removal first asks the daemon to prepare and stops the service when it answers or when five
// seconds have passed, whichever comes first. Here the reply is held back, so the clock has to
// trigger the stop: nothing at 4.9 seconds, one "deactivate" at 5.0.
TEST(FilterLifecycleTest, ASilentDaemonIsStoppedFiveSecondsAfterTheRemovalStarts) {
    ControllerFixture world;
    world.daemon = std::make_shared<ScriptedRemovalCalls>();
    world.controller->setup = SetupState::ready();
    std::vector<bool> results;
    world.controller->removeExtension([&](bool removed) { results.push_back(removed); });
    world.time.settle();
    EXPECT_EQ(world.daemon->calls, std::vector<std::string>{"prepareRemoval"});
    world.time.advance(4.9);
    EXPECT_TRUE(world.services.asked().empty());
    world.time.advance(0.1);
    EXPECT_EQ(world.services.asked(), std::vector<std::string>{"deactivate"});
    world.daemon->replies.front()(true);  // a late answer submits nothing more
    world.time.settle();
    world.answerServices();
    EXPECT_EQ(world.services.asked(), std::vector<std::string>{"deactivate"});
    // The completion runs once, although both the time limit and the late reply could have led to
    // it.
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(world.controller->setup.get(), SetupState::removed());
    EXPECT_TRUE(world.log.contains("removed"));
}

// The daemon prepares in all three rows; the service manager's answer then decides. A refusal has
// to undo the preparation with cancelRemoval and leave setup, active mark and saved filter as they
// were.
TEST(FilterLifecycleTest, ARemovalEndsByWhatTheServiceManagerSays) {
    const struct {
        const char* name;
        std::optional<ServiceError> outcome;
        bool result;
        SetupState setup;
        std::vector<std::string> daemonCalls;
    } rows[] = {
        {"stopped", std::nullopt, true, SetupState::removed(), {"prepareRemoval"}},
        {"not found counts as removed", notFound, true, SetupState::removed(), {"prepareRemoval"}},
        {"refused", refused, false, SetupState::ready(), {"prepareRemoval", "cancelRemoval"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerFixture world;
        world.daemon = std::make_shared<ScriptedRemovalCalls>();
        // Saved beforehand so that the end can show whether the removal deleted it, or a refusal
        // kept it.
        world.configurations.saved[Kind::filter] = ourFilter(true);
        world.controller->setup = SetupState::ready();
        world.controller->extensionActive = true;
        std::vector<bool> results;
        world.controller->removeExtension([&](bool removed) { results.push_back(removed); });
        // Lets prepareRemoval reach the daemon; before that there is no reply to take from the
        // front of the list.
        world.time.settle();
        world.daemon->replies.front()(true);  // the daemon is ready: no waiting
        world.time.settle();
        EXPECT_EQ(world.services.asked(), std::vector<std::string>{"deactivate"});
        world.answerServices(row.outcome);
        EXPECT_EQ(results, std::vector<bool>{row.result});
        EXPECT_EQ(world.controller->setup.get(), row.setup);
        EXPECT_EQ(world.controller->extensionActive.get(), !row.result);
        EXPECT_EQ(world.configurations.saved.contains(Kind::filter), !row.result);
        EXPECT_EQ(world.daemon->calls, row.daemonCalls);
        // Cleared after a refusal as well as after a success, so the mark doesn't outlast the
        // attempt.
        EXPECT_FALSE(world.controller->removing);
        EXPECT_EQ(world.log.contains("removal refused: " + refused.message), !row.result);
    }
}

}  // namespace
}  // namespace fenwarden::testing
