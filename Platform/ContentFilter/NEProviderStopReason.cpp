/*
 * Maps each stop reason to the spelling of its enumerator; the views point at string literals, so
 * they stay valid for the whole run.
 */
#include "Platform/ContentFilter/NEProviderStopReason.h"

namespace platform {

std::string_view toString(NEProviderStopReason reason) {
    // There is no default case, so a compiler can warn when a new enumerator lacks a name here.
    switch (reason) {
        case NEProviderStopReason::none: return "none";
        case NEProviderStopReason::userInitiated: return "userInitiated";
        case NEProviderStopReason::providerFailed: return "providerFailed";
        case NEProviderStopReason::providerDisabled: return "providerDisabled";
        case NEProviderStopReason::configurationDisabled: return "configurationDisabled";
        case NEProviderStopReason::configurationRemoved: return "configurationRemoved";
        case NEProviderStopReason::superceded: return "superceded";
        case NEProviderStopReason::userLogout: return "userLogout";
        case NEProviderStopReason::sleep: return "sleep";
        case NEProviderStopReason::appUpdate: return "appUpdate";
        case NEProviderStopReason::internalError: return "internalError";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "none";
}

}  // namespace platform
