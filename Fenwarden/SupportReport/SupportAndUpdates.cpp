/*
 * Splits one set of callbacks between form and updater; what both need is copied before the rest
 * moves on.
 */
#include "Fenwarden/SupportReport/SupportAndUpdates.h"

#include <utility>

namespace fenwarden {

void SupportAndUpdates::setCallbacks(Callbacks callbacks) {
    form.report = std::move(callbacks.report);
    form.serverBlocked = callbacks.serverBlocked;
    form.allowServer = callbacks.allowServer;
    updates.setCallbacks(std::move(callbacks));
}

}  // namespace fenwarden
