#pragma once

// The bridge's one service for the problem report and the updater: the
// report, the own-server check and the server permission go to the support
// form; the update check comes with the updater. Until the updater exists,
// automatic checks read as on and no check is ever in progress. Main thread
// only.

#include <functional>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Platform/Observation/Signal.h"

namespace fenwarden {

class SupportAndUpdates final : public UpdateService {
public:
    explicit SupportAndUpdates(SupportForm& form) : form(form) {}

    bool automaticChecks() const override { return automatic; }
    void setAutomaticChecks(bool on) override { automatic = on; }
    bool checkInProgress() const override { return false; }
    platform::Subscription observeCheckInProgress(std::function<void(bool)> handler) override;
    void setWaiting(platform::Subscription observation) override { waiting = std::move(observation); }
    void checkForUpdates() override {}
    void setCallbacks(Callbacks callbacks) override;

private:
    SupportForm& form;
    bool automatic = true;
    std::function<void()> checkAgain;
    platform::Signal<bool> progress;
    platform::Subscription waiting;
};

}  // namespace fenwarden
