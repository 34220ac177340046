/*
 * Converts connection routes to stored names, display titles and the traffic report's own route
 * type, and gives records an identity and a hash. The two route enumerations meet only through
 * their text names, so a route must be spelled alike on both sides.
 */
#include "Fenwarden/Core/ConnectionRecord.h"

#include "Fenwarden/Core/RecordSupport.h"
#include "FenwardenRules/Support/TextEnumeration.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Support/Fatal.h"

namespace fenwarden {

namespace {

// The position is the enumerator's value, so this table and the titles below must keep the order
// of `Route`.
constexpr std::array<std::string_view, 7> routeNames{
    "secure", "directListed", "direct", "directSignIn", "secureServer", "local", "proxy",
};

constexpr std::array<std::string_view, 7> routeTitles{
    "Secure connection", "Direct, white list", "Direct",        "Direct, for network sign-in",
    "Secure connection server", "Local network", "Proxy server",
};

}  // namespace

std::string_view toString(ConnectionRecord::Route route) { return routeNames[size_t(route)]; }

std::optional<ConnectionRecord::Route> parseConnectionRoute(std::string_view text) {
    return enumerationFromText<ConnectionRecord::Route>(routeNames, text);
}

std::string title(ConnectionRecord::Route route) { return platform::localized(routeTitles[size_t(route)]); }

ConnectionRecord::Route connectionRoute(TrafficReport::Route route) {
    const auto converted = parseConnectionRoute(toString(route));
    // A route added to one enumeration alone ends up here, before the empty result would be
    // dereferenced.
    if (!converted) platform::detail::fatalError("a traffic route has no connection route of its name");
    return *converted;
}

TrafficReport::Route reportRoute(ConnectionRecord::Route route) {
    const auto converted = parseRoute(toString(route));
    if (!converted) platform::detail::fatalError("a connection route has no traffic route of its name");
    return *converted;
}

std::string ConnectionRecord::id() const {
    if (flow) return flow->uuidString();
    // Two records without a flow share an id when app, address and opening time agree.
    return app + " " + address + " " + decimalSeconds(opened);
}

}  // namespace fenwarden

size_t std::hash<fenwarden::ConnectionRecord>::operator()(const fenwarden::ConnectionRecord& record) const noexcept {
    // Takes in every field that equality compares, so unlike `id()` the result changes as the byte
    // counts grow.
    return fenwarden::hashFields(record.app, record.address, record.route, record.sent, record.received, record.opened,
                                 record.flow, record.country);
}
