// The bridge's side of the setup window: showing it, and ending the setup.

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

void AppBridge::showSetup() {
    if (!setupWindow) {
        setupWindow = collaborators.setupWindow(model, weakly([](AppBridge& bridge) { bridge.finishSetup(); }));
    }
    refreshSecureConnectionApps();
    collaborators.app.showInDock();
    collaborators.app.bringToFront();
    setupWindow->showWindow();
}

void AppBridge::finishSetup() {
    collaborators.defaults.set("setupDone", platform::DefaultsValue(true));
    if (auto window = std::move(setupWindow)) window->close();
    // Without a tray there is no status item to reach the settings from.
    if (!collaborators.app.hasSystemTray()) showSettings(SettingsPage::filter);
    updateStateNotice();
    updateProblemNotices();
    if (onStateChange) onStateChange();
    if (const auto& status = filter.status.get()) noteProposedPrograms(*status);
}

}  // namespace fenwarden
