#pragma once

// The application's updater and its driver: started once at launch, asked
// for user-initiated checks by both menus (through the bridge, which waits
// for a running update to end), and keeping the automatic-check setting.
// Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Updates/UpdateDriver.h"
#include "Fenwarden/Updates/UpdateFramework.h"

namespace fenwarden {

class Updates final : public UpdateService {
public:
    using UpdaterMaker = std::function<std::shared_ptr<UpdateFramework>(UserDriver&, UpdaterDelegate&)>;

    // The application's own: the feed of the build's setting, the key among
    // the resources, the service manager of the system.
    static Updates& shared();

    Updates(std::string feedAddress, std::string currentVersion, UpdaterMaker makeUpdater);

    // Mutable: the updater is made on first use, reads included.
    mutable UpdateDriver driver;
    // Made on first use.
    UpdateFramework& updater() const;

    // Clears a feed address stored in the user defaults and starts the
    // updater; when it cannot start, logs why and the application goes on
    // without updates.
    void start();

    bool automaticChecks() const override;
    void setAutomaticChecks(bool on) override;
    bool checkInProgress() const override;
    platform::Subscription observeCheckInProgress(std::function<void(bool)> handler) override;
    void setWaiting(platform::Subscription observation) override { waiting = std::move(observation); }
    // A user's check, at once.
    void checkForUpdates() override;
    // The driver's: the server check, the permission and the check again.
    void setCallbacks(Callbacks callbacks) override;

private:
    UpdaterMaker makeUpdater;
    mutable std::shared_ptr<UpdateFramework> made;
    platform::Subscription waiting;
};

}  // namespace fenwarden
