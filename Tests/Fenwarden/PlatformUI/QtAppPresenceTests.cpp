/*
 * Checks two things a QtAppPresence built over a DockPresence passes on. A request to show in the
 * dock changes the policy only once the dock presence is armed, and Qt's change to the active
 * state reaches a subscriber until it cancels.
 */
#include "Fenwarden/PlatformUI/QtAppPresence.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace fenwarden {
namespace {

class NoWindows final : public DockPresence::Windows {
public:
    // With no window reported, an open window cannot be what changes the policy.
    std::vector<DockPresence::Window> all() const override { return {}; }
};

TEST(QtAppPresenceTest, ShowingInTheDockFollowsTheDockPresence) {
    NoWindows windows;
    DockPresence dock(windows);
    QtAppPresence presence(dock);
    presence.showInDock();
    EXPECT_EQ(dock.policy(), DockPresence::Policy::accessory) << "not before the presence is armed";
    dock.arm();
    presence.showInDock();
    EXPECT_EQ(dock.policy(), DockPresence::Policy::regular);
}

TEST(QtAppPresenceTest, OnlyBecomingActiveIsToldAndOnlyWhileSubscribed) {
    NoWindows windows;
    DockPresence dock(windows);
    QtAppPresence presence(dock);
    auto* application = static_cast<QGuiApplication*>(QGuiApplication::instance());
    ASSERT_TRUE(application);
    int activations = 0;
    auto subscription = presence.observeBecameActive([&] { ++activations; });
    // The signal is emitted by hand, so no window system is needed. Inactive must leave the count
    // at 0, and active then raises it to 1.
    application->applicationStateChanged(Qt::ApplicationInactive);
    application->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(activations, 1);
    subscription.cancel();
    application->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace fenwarden
