#include "FenwardenFilter/NetworkWatch/RouteProbe.h"

#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"

namespace fenwarden {

std::optional<std::string> RouteProbe::defaultRoute(bool) {
    return std::nullopt;
}

std::optional<std::string> RouteProbe::interface(const std::string&, bool) {
    return std::nullopt;
}

std::optional<std::string> RouteProbe::routed(const std::string&, bool) {
    return std::nullopt;
}

bool RouteProbe::hasRealHostRoute(const std::string&) {
    return false;
}

bool RouteProbe::isUnspecified(const std::string& text) {
    const auto address = canonicalAddress(text);
    return !address || *address == "0.0.0.0" || *address == "::";
}

}  // namespace fenwarden
