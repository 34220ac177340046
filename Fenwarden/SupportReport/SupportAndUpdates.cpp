#include "Fenwarden/SupportReport/SupportAndUpdates.h"

#include <utility>

namespace fenwarden {

platform::Subscription SupportAndUpdates::observeCheckInProgress(std::function<void(bool)> handler) {
    handler(false);
    return progress.observe(std::move(handler));
}

void SupportAndUpdates::setCallbacks(Callbacks callbacks) {
    form.report = std::move(callbacks.report);
    form.serverBlocked = std::move(callbacks.serverBlocked);
    form.allowServer = std::move(callbacks.allowServer);
    checkAgain = std::move(callbacks.checkAgain);
}

}  // namespace fenwarden
