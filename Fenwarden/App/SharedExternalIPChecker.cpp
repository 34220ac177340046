// The application's checker over the shared bridge's model, the shared filter
// controller and settings, and the system's routes and site probes.

#include "Fenwarden/ExternalIP/ExternalIPChecker.h"

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ExternalIP/AppTunnelRoutes.h"
#include "Fenwarden/ExternalIP/Favicons.h"
#include "Fenwarden/ExternalIP/StandardSiteProbes.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

ExternalIPChecker& ExternalIPChecker::shared() {
    // Held through a pointer that is never deleted, so the checker isn't destroyed at exit while
    // other statics may still use it. The initialiser runs once, on the first call, and nothing it
    // runs may call this function again: re-entering the initialiser of a static is undefined.
    static const auto* checker = new std::shared_ptr<ExternalIPChecker>([] {
        installAppTunnelRoutes();
        // The bridge's model and identifier are taken once, here, so the bridge has to exist
        // before the checker. The configuration is read through a callback instead, so each use
        // sees the settings of that moment.
        AppBridge& bridge = AppBridge::shared();
        FilterController& filter = FilterController::shared();
        return make({
            .model = bridge.model,
            .filter = filter,
            .configuration = [] { return FilterSettings::shared().config(); },
            .defaults = platform::UserDefaults::standard(),
            .paths = platform::PathSource::system(),
            .routed = [] { return platform::routedLink().has_value(); },
            .probes = standardSiteProbes(filter),
            .exitLookup = standardExitLookup(),
            .ownIdentifier = bridge.ownIdentifier(),
            .icon = [](const std::string& host,
                       Favicons::Completion done) { Favicons::shared().icon(host, true, std::move(done)); },
            .pruneIcons = [] { Favicons::shared().prune(); },
            .post = [](const MenuProblem::Notice& notice) { AppBridge::shared().postNotice(notice, nullptr); },
            .withdraw = [](const std::vector<std::string>& ids) { AppBridge::shared().withdrawNotices(ids); },
        });
    }());
    return **checker;
}

}  // namespace fenwarden
