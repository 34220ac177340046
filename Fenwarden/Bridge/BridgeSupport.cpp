// The bridge's answers to the problem report: the technical report it
// attaches and whether the product's own server is blocked.

#include "Fenwarden/Bridge/AppBridge.h"

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/ProductSite.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/SupportReport/ServerCheck.h"
#include "Fenwarden/SupportReport/TechnicalReport.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// Assembles what a problem report needs from the settings and the filter's state. The technical
// report includes the latest status only if there is one, and the server check weighs the status,
// the settings and the network path together.
std::string AppBridge::technicalReport(bool pretty) {
    const auto status = filter.latest ? std::optional(reportStatus(*filter.latest)) : std::nullopt;
    return limitedTechnicalReport(reportSettings(settings, filter.setup), status, pretty);
}

bool AppBridge::serverBlocked() const {
    // Without a network monitor the path counts as not satisfied.
    const bool pathSatisfied =
        filter.network && filter.network->currentPath().status == platform::NWPath::Status::satisfied;
    // The configuration is passed as a closure, built only if the check calls it; the bare this is
    // used only within this expression.
    return ServerCheck{
        .status = filter.status.get(),
        .allowServer = settings.allowServer,
        .listMode = settings.listMode,
        .pathSatisfied = pathSatisfied,
        .app = collaborators.ownIdentifier,
        .serverHost = platform::text::lowercased(productSiteURL().host),
        .now = platform::Clock::current().now(),
        .config = [this] { return settings.config(); },
    }.blocked();
}

}  // namespace fenwarden
