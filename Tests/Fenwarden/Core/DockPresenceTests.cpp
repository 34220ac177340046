/*
 * Checks when the app takes the regular policy and when it steps back to accessory. After arm(),
 * show() moves to regular, and windowWillClose() leaves the decision to the next turn, which
 * settle() runs. The window list is a fake that the tests fill before that turn.
 */
#include "Fenwarden/Core/DockPresence.h"

#include <gtest/gtest.h>

#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden {
namespace {

using Window = DockPresence::Window;
using Policy = DockPresence::Policy;

class FakeWindows final : public DockPresence::Windows {
public:
    std::vector<Window> all() const override { return windows; }
    std::vector<Window> windows;
};

constexpr Window settingsWindow{.id = 1, .visible = true};

class DockPresenceTest : public ::testing::Test {
protected:
    // The settings window closes while `others` are open.
    Policy afterClosingSettings(std::vector<Window> others) {
        // The closing window is still listed as visible, so the check has to leave it out by its
        // id. Otherwise the "alone" case would stay regular.
        windows.windows = std::move(others);
        windows.windows.push_back(settingsWindow);
        presence.windowWillClose(settingsWindow.id);
        time.settle();
        return presence.policy();
    }

    // The order counts: presence is built from windows, and members are destroyed in reverse, so
    // time and windows outlive it.
    testsupport::AppTestTime time;
    FakeWindows windows;
    DockPresence presence{windows};
};

TEST_F(DockPresenceTest, NothingChangesBeforeTheLaunchArmsIt) {
    presence.show();
    EXPECT_EQ(presence.policy(), Policy::accessory);
    EXPECT_EQ(afterClosingSettings({}), Policy::accessory);
}

TEST_F(DockPresenceTest, ClosingAWindowStepsBackOnlyWhenNoTitledWindowStays) {
    struct Case {
        const char* name;
        std::vector<Window> others;
        Policy expected;
    };
    // A window holds the regular policy if it is titled, no panel, and either visible or
    // minimized. The last row is neither of these two and so doesn't count.
    const std::vector<Case> cases{
        {"alone", {}, Policy::accessory},
        {"setup window open", {{.id = 2, .visible = true}}, Policy::regular},
        {"only a panel", {{.id = 2, .panel = true, .visible = true}}, Policy::accessory},
        {"only an untitled window", {{.id = 2, .titled = false, .visible = true}}, Policy::accessory},
        {"a minimized titled window", {{.id = 2, .minimized = true}}, Policy::regular},
        {"a hidden titled window", {{.id = 2}}, Policy::accessory},
    };
    presence.arm();
    for (const auto& [name, others, expected] : cases) {
        presence.show();
        // Without this check, a round that never reached regular would still pass the rows that
        // expect accessory.
        ASSERT_EQ(presence.policy(), Policy::regular);
        EXPECT_EQ(afterClosingSettings(others), expected) << name;
    }
}

TEST_F(DockPresenceTest, TheStepBackWaitsForTheNextTurn) {
    presence.arm();
    presence.show();
    // No window is listed here, so only the wait for the next turn keeps the policy regular.
    presence.windowWillClose(settingsWindow.id);
    EXPECT_EQ(presence.policy(), Policy::regular);
    time.settle();
    EXPECT_EQ(presence.policy(), Policy::accessory);
}

}  // namespace
}  // namespace fenwarden
