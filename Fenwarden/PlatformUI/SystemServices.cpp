/*
 * Builds two process-wide objects on first use, the saved configurations on top of the service
 * manager. The heap-held shared pointer keeps its object alive, so the returned reference stays
 * valid even during static destruction.
 */
#include "Fenwarden/PlatformUI/SystemServices.h"

#include "Fenwarden/PlatformUI/SystemdServiceManager.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

ServiceManager& systemServiceManager() {
    static auto* const manager = new SystemdServiceManager({});
    return *manager;
}

SavedConfigurations& systemSavedConfigurations() {
    static auto* const configurations = new std::shared_ptr<SystemSavedConfigurations>(
        SystemSavedConfigurations::make(platform::Paths::shared().configurationFolder(), systemServiceManager()));
    return **configurations;
}

}  // namespace fenwarden
