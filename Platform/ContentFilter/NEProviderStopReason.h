#pragma once

#include <string_view>

namespace platform {

// Why the system stops a provider.
enum class NEProviderStopReason {
    none,
    userInitiated,
    providerFailed,
    providerDisabled,
    configurationDisabled,
    configurationRemoved,
    superceded,
    userLogout,
    sleep,
    appUpdate,
    internalError,
};

// The case's name, e.g. "userInitiated".
std::string_view toString(NEProviderStopReason reason);

}  // namespace platform
