/*
 * Covers the install step: how the state of the filter's installation becomes the two progress
 * marks, the offered action, the failure text and the permission to continue. Static functions of
 * SetupState map the installation kind to marks and action, while shownSetup may replace the
 * controller's own state with a failure when the daemon does not admit this copy. Pressing install
 * or asking again passes through the controller to the system services, whose requests the last
 * test counts.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

using Kind = FilterController::Setup::Kind;
using Mark = fenwarden::SetupState::Mark;
using Action = fenwarden::SetupState::InstallAction;

TEST(InstallPageTest, MarksAndActionFollowTheInstallation) {
    // Each mark is listed twice, for false and true as the second argument of the mark functions.
    // That flag decides where a failure shows: with false the extension is marked failed and
    // filtering pending, with true the extension is done and filtering failed.
    const struct {
        Kind setup;
        Mark extension;         // inactive, active
        Mark extensionActive;
        Mark filtering;
        Mark filteringActive;
        Action action;
    } rows[] = {
        {Kind::waiting, Mark::pending, Mark::pending, Mark::pending, Mark::working, Action::install},
        {Kind::removed, Mark::pending, Mark::pending, Mark::pending, Mark::working, Action::install},
        {Kind::installing, Mark::working, Mark::done, Mark::pending, Mark::working, Action::none},
        {Kind::needsApproval, Mark::working, Mark::working, Mark::pending, Mark::working, Action::askAgain},
        {Kind::ready, Mark::done, Mark::done, Mark::done, Mark::done, Action::none},
        {Kind::failed, Mark::failed, Mark::done, Mark::pending, Mark::failed, Action::retry},
    };
    for (const auto& row : rows) {
        const int kind = int(row.setup);
        EXPECT_EQ(fenwarden::SetupState::extensionMark(row.setup, false), row.extension) << kind;
        EXPECT_EQ(fenwarden::SetupState::extensionMark(row.setup, true), row.extensionActive) << kind;
        EXPECT_EQ(fenwarden::SetupState::filteringMark(row.setup, false), row.filtering) << kind;
        EXPECT_EQ(fenwarden::SetupState::filteringMark(row.setup, true), row.filteringActive) << kind;
        EXPECT_EQ(fenwarden::SetupState::installAction(row.setup), row.action) << kind;
    }
}

TEST(InstallPageTest, ContinueOnlyWhenReadyAndNotAsking) {
    SetupWorld world;
    // The daemon holds its answers, so the question started by Continue stays open and the
    // disabled button can be observed.
    world.daemon.setAnswering(false);
    auto state = world.open();
    state->step = 2;
    for (const auto& setup : {FilterController::Setup::waiting(), FilterController::Setup::installing(),
                             FilterController::Setup::needsApproval(), FilterController::Setup::failed("denied"),
                             FilterController::Setup::removed()}) {
        world.controller->setup = setup;
        EXPECT_FALSE(state->canContinue()) << int(setup.kind);
    }
    world.ready();
    EXPECT_TRUE(state->canContinue());
    state->goForward();
    EXPECT_TRUE(state->lookingForTamsel.get());
    EXPECT_FALSE(state->canContinue()) << "while the sibling edition is asked";
    EXPECT_EQ(state->step.get(), 2);
}

// The red line says the cause: the permission's sentence only for a refused
// permission, which has none of its own.
TEST(InstallPageTest, AFailureSaysItsCause) {
    // An empty reason stands for the refused permission and gets the fixed sentence; a reason with
    // text is shown unchanged.
    EXPECT_EQ(fenwarden::SetupState::failureText(FilterController::Setup::failed({})),
              "The filter doesn't work without this permission.");
    EXPECT_EQ(fenwarden::SetupState::failureText(FilterController::Setup::failed("Unit not found.")),
              "Unit not found.");
}

// A copy the daemon does not admit is told so on the page, with what to do,
// until the daemon answers it.
TEST(InstallPageTest, ACopyTheDaemonRefusesSaysSo) {
    SetupWorld world;
    world.daemon.setAnswering(false);
    // Admission is given when a controller is made, so this test builds its own on the world's
    // fakes.
    const auto refused = FilterController::make({
        .services = world.services,
        .configurations = world.configurations,
        .dnsProxy = *world.dnsProxy,
        .clock = world.time.clock(),
        .defaults = [] { return platform::DefaultsValue::Dictionary{}; },
        .admitted = false,
    });
    // The installation itself is complete, so the failure shown below can come only from the
    // missing admission.
    refused->setup = FilterController::Setup::ready();
    const auto state = fenwarden::SetupState::make({world.bridge->model, *refused, world.userDefaults, [] {}});
    const auto shown = state->shownSetup();
    EXPECT_EQ(shown.kind, Kind::failed);
    EXPECT_EQ(fenwarden::SetupState::failureText(shown),
              "The filter refused this copy of Fenwarden: only a copy that only root can change may control it. "
              "Start the copy that scripts/run names.");
    // An empty status is enough: what counts is that the daemon answered, not what it reported.
    refused->status = FilterStatus{};
    EXPECT_EQ(state->shownSetup(), FilterController::Setup::ready()) << "a daemon that answers admitted it";
}

TEST(InstallPageTest, InstallAndAskAgainSubmitTheActivation) {
    SetupWorld world;
    auto state = world.open();
    world.controller->setup = FilterController::Setup::waiting();
    state->install();
    world.time.settle();
    // Counts the activation requests since the world was made and reads the list anew on each
    // call, so the second check expects 2 in total, not 1 more.
    const auto activations = [&] {
        const auto& asked = world.services.asked();
        return std::count(asked.begin(), asked.end(), "activate");
    };
    EXPECT_EQ(activations(), 1);
    EXPECT_EQ(world.controller->setup.get().kind, Kind::installing);
    // Set by hand to the kind for which the page offers to ask again; the install above left it at
    // installing.
    world.controller->setup = FilterController::Setup::needsApproval();
    state->askAgain();
    world.time.settle();
    EXPECT_EQ(activations(), 2) << "the system asks for the permission again";
}

}  // namespace
}  // namespace fenwarden::testing
