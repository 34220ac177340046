#pragma once

// The page of current connections apart from its widgets: which
// connections it shows for a program and a route, its route menu, and the
// summary and traffic lines under the table. Main thread only.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/ConnectionRecord.h"

namespace fenwarden {

class UIModel;

class ConnectionsList {
public:
    using Route = ConnectionRecord::Route;

    // One item of the route menu: a route, all routes, or a separator.
    struct RouteItem {
        std::string title;
        std::optional<Route> route;
        bool separator = false;

        bool operator==(const RouteItem&) const = default;
    };

    explicit ConnectionsList(const UIModel& model) : model(model) {}

    std::string program;
    std::optional<Route> route;
    std::optional<std::string> selection;

    // Positions in the model's connections of those shown, in its order.
    std::vector<size_t> rows() const;
    // The programs of every connection, shown or not.
    std::set<std::string> programNames() const;
    // Whether the table keeps a flag slot in every row: some connection,
    // shown or not, has a country at all.
    bool flags() const;
    std::optional<size_t> selectedRow(const std::vector<size_t>& rows) const;
    // The text over an empty table; none while it has rows. Connections the
    // daemon did not give are not called none, nor counted, nor their
    // traffic of today zero.
    std::optional<std::string> emptyText(const std::vector<size_t>& rows) const;
    // Every connection and program counted, whatever is shown.
    std::string summary() const;
    std::string trafficLine() const;

    // "All Routes", a separator, then every route.
    static std::vector<RouteItem> routeItems();
    static std::string_view symbol(Route route);
    // Whether the summary and the traffic line fit side by side, at least
    // 16 apart, in `width`.
    static bool footerFitsOneRow(int width, int summaryWidth, int trafficWidth);

private:
    const UIModel& model;
};

}  // namespace fenwarden
