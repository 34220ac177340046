#pragma once

// One of the current connections as the status menu and the connections
// page show it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct ConnectionRecord {
    // The same routes as the traffic report's, in the order the connections
    // page offers them; the two orders differ, so they convert by name.
    enum class Route { secure, directListed, direct, directSignIn, secureServer, local, proxy };
    static constexpr std::array allRoutes{Route::secure,       Route::directListed, Route::direct, Route::directSignIn,
                                          Route::secureServer, Route::local,        Route::proxy};

    std::string app{};
    std::string address{};
    Route route = Route::secure;
    int64_t sent = 0;
    int64_t received = 0;
    platform::Date opened{};
    std::optional<platform::UUID> flow{};
    std::optional<std::string> country{};

    // The flow's identifier; without one, app, address and opening time.
    std::string id() const;

    bool operator==(const ConnectionRecord&) const = default;
};

std::string_view toString(ConnectionRecord::Route route);
std::optional<ConnectionRecord::Route> parseConnectionRoute(std::string_view text);
std::string title(ConnectionRecord::Route route);

ConnectionRecord::Route connectionRoute(TrafficReport::Route route);
TrafficReport::Route reportRoute(ConnectionRecord::Route route);

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::ConnectionRecord> {
    size_t operator()(const fenwarden::ConnectionRecord& record) const noexcept;
};
