/*
 * Sorts service errors by their D-Bus error name, so callers can tell a missing unit from a
 * refused permission.
 */
#include "Fenwarden/PlatformUI/ServiceManager.h"

#include <string_view>

namespace fenwarden {
namespace {

// Compares whole names, so the empty name of a failed job matches neither group.
bool isOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
    for (const auto candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

}  // namespace

bool ServiceError::isNotFound() const {
    return isOneOf(name, {"org.freedesktop.systemd1.NoSuchUnit", "org.freedesktop.DBus.Error.FileNotFound"});
}

bool ServiceError::needsApproval() const {
    return isOneOf(name, {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                          "org.freedesktop.DBus.Error.AccessDenied"});
}

}  // namespace fenwarden
