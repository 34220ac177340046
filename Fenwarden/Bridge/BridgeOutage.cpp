// The bridge's notice of an outage of the secure connection.

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr const char* outageID = "outage";
// How long the tunnel must stay down before the user is told, and when the
// status is asked again to see whether it did.
constexpr double outageDelay = 3.5;
constexpr double outageRecheck = outageDelay + 0.5;

}  // namespace

void AppBridge::watchOutage(const FilterStatus& status) {
    switch (outage.update(status, outageDelay, platform::uptime())) {
        case OutageWatch::Step::nothing:
            return;
        case OutageWatch::Step::wait:
            platform::DispatchQueue::main().asyncAfter(
                outageRecheck, weakly([](AppBridge& bridge) { bridge.filter.requestStatus(); }));
            return;
        case OutageWatch::Step::notify:
            return tellOutage();
        case OutageWatch::Step::restored:
            return withdrawNotices({outageID});
    }
}

void AppBridge::tellOutage() {
    // Not told: the next status with the tunnel still down tries again.
    if (!model.showNotifications.get()) {
        outage.told = false;
        return;
    }
    postedThisRun.insert(outageID);
    collaborators.notifications.add(
        {.identifier = outageID, .title = platform::localized("Secure connection dropped"), .body = listModeNote()},
        weakly([](AppBridge& bridge, bool posted) {
            if (!posted) bridge.outage.told = false;
        }));
}

}  // namespace fenwarden
