// The removal of the program: the daemon first, then the application's own
// data, then the last notice, and the application ends.

#include "Fenwarden/Bridge/AppBridge.h"

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/WindowPlace.h"
#include "Fenwarden/PlatformUI/LoginItem.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/SupportReport/Removal.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

void AppBridge::confirmRemoval() {
    presentAlert(removalAlert(), weakly([](AppBridge& bridge) {
        bridge.filter.removeExtension(bridge.weakly([](AppBridge& self, bool removed) { self.removalFinished(removed); }));
    }));
}

void AppBridge::removalFinished(bool removed) {
    // A refused removal leaves the filter as it was, and the application too.
    if (!removed) return;
    wipeApplicationData();
    collaborators.app.bringToFront();
    const auto program = (collaborators.folders ? *collaborators.folders : platform::Paths::shared()).executable();
    presentAlertResponse(removedNotice(), [reveal = collaborators.reveal, quit = collaborators.quit,
                                           program](int response) {
        if (response == Alert::firstButton) reveal(program);
        quit();
    });
}

void AppBridge::wipeApplicationData() {
    // From here on nothing writes a list or a window position again, whatever
    // happens before the application ends.
    FilterSettings::mayWrite = false;
    (collaborators.windowPlaces ? *collaborators.windowPlaces : WindowPlaces::shared()).stopSaving();
    collaborators.loginItem.unregisterItem();
    collaborators.notifications.removeAllDelivered();
    collaborators.defaults.removePersistentDomain();
    const platform::Paths& folders = collaborators.folders ? *collaborators.folders : platform::Paths::shared();
    removeItems(removedDataItems(folders));
    emptyOwnFolder(folders.applicationRuntimeFolder());
}

}  // namespace fenwarden
