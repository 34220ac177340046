// The application's filter controller over the system's service manager and
// saved configurations, the shared settings and the shared checker.

#include "Fenwarden/ControlClient/FilterController.h"

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/Core/PersistedDefaults.h"
#include "Fenwarden/ExternalIP/ExternalIPChecker.h"
#include "Fenwarden/PlatformUI/SystemServices.h"
#include "Fenwarden/PlatformUI/WindowWatch.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "FilterExtension/Records/ClientRequirement.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Identity/CodeRequirement.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

constexpr std::string_view applicationIdentifier = "tech.tavrin.fenwarden";

// The requirement the daemon puts on its controllers, checked on this
// program as the daemon checks it.
bool meetsControllerRequirement() {
    const auto self = platform::CodeIdentity::ofSelf();
    return self && platform::CodeRequirement::admits(clientRequirement(applicationIdentifier, {}), *self);
}

}  // namespace

FilterController& FilterController::shared() {
    static auto* const instance = new std::shared_ptr<FilterController>(make({
        .services = systemServiceManager(),
        .configurations = systemSavedConfigurations(),
        .dnsProxy = DNSProxyControl::shared(),
        .clock = platform::Clock::current(),
        .defaults = persistedDefaults,
        .configuration = [] { return FilterSettings::shared().config(); },
        .siteWatch = [] { return ExternalIPChecker::shared().watchSettings(); },
        .windows = new QtWindowWatch,
        .admitted = meetsControllerRequirement(),
    }));
    return **instance;
}

}  // namespace fenwarden
