/*
 * Answers what the application asks of the toolkit and the system, mainly by passing each request
 * to Qt or a platform helper. The instance channel is the one object it owns.
 */
#include "Fenwarden/PlatformUI/AppShell.h"

#include <QApplication>

#include "Fenwarden/Core/DockPresence.h"
#include "Fenwarden/PlatformUI/AppearanceStyle.h"
#include "Fenwarden/PlatformUI/QtWindows.h"
#include "Platform/Processes/SameProgram.h"

namespace fenwarden {

QtAppShell::QtAppShell(StatusItem& statusItem, MainMenuTarget& menuTarget)
    : statusItem(statusItem), menuTarget(menuTarget) {}

std::vector<int32_t> QtAppShell::otherInstances() { return platform::otherInstancesOfThisProgram(); }

bool QtAppShell::processRuns(int32_t pid) { return platform::processRuns(pid); }

bool QtAppShell::handOver(const InstanceMessage& message) {
    return InstanceChannel::send(InstanceChannel::defaultFolder(), message);
}

// Listens in the same folder that handOver sends to, which is how a later start reaches this one.
// The channel is a member so that it outlives this call.
void QtAppShell::listenForInstances(std::function<void(const InstanceMessage&)> received) {
    channel = std::make_unique<InstanceChannel>(InstanceChannel::defaultFolder());
    channel->listen(std::move(received));
}

void QtAppShell::terminate() { QCoreApplication::quit(); }

void QtAppShell::buildMainMenu() { fenwarden::buildMainMenu(menuTarget); }

// The qualified name picks the free function; without it the method would call itself without end.
void QtAppShell::applyStoredAppearance() { fenwarden::applyStoredAppearance(); }

void QtAppShell::armDockPresence() {
    DockPresence& presence = DockPresence::shared();
    presence.arm();
    new WindowCloseWatch(presence, qApp);
}

void QtAppShell::attachStatusMenu(StatusMenuEvents& events) { statusItem.attachMenu(events); }

void QtAppShell::showStatusImage(std::string_view image, bool dimmed, const std::string& title) {
    statusItem.show(image, dimmed, title);
}

bool QtAppShell::hasSystemTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace fenwarden
