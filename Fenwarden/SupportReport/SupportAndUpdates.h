#pragma once

// The bridge's one service for the problem report and the updater: the
// report, the own-server check and the server permission go to the support
// form; the updater answers the rest and gets the same check and permission.
// Main thread only.

#include <functional>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/SupportReport/SupportForm.h"

namespace fenwarden {

class SupportAndUpdates final : public UpdateService {
public:
    SupportAndUpdates(SupportForm& form, UpdateService& updates) : form(form), updates(updates) {}

    bool automaticChecks() const override { return updates.automaticChecks(); }
    void setAutomaticChecks(bool on) override { updates.setAutomaticChecks(on); }
    bool checkInProgress() const override { return updates.checkInProgress(); }
    platform::Subscription observeCheckInProgress(std::function<void(bool)> handler) override {
        return updates.observeCheckInProgress(std::move(handler));
    }
    void setWaiting(platform::Subscription observation) override { updates.setWaiting(std::move(observation)); }
    void checkForUpdates() override { updates.checkForUpdates(); }
    void setCallbacks(Callbacks callbacks) override;

private:
    SupportForm& form;
    UpdateService& updates;
};

}  // namespace fenwarden
