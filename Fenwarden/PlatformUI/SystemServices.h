#pragma once

#include "Fenwarden/PlatformUI/SavedConfigurations.h"
#include "Fenwarden/PlatformUI/ServiceManager.h"

namespace fenwarden {

// The machine's service manager (systemd on the system bus) and its saved
// configurations (the configuration folder); made on first use, never freed.
ServiceManager& systemServiceManager();
SavedConfigurations& systemSavedConfigurations();

}  // namespace fenwarden
