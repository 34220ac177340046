/*
 * Works out what the page of active connections shows: the filtered rows, the selection, the
 * footer texts and the route menu. Rows are positions in the model's current connections, so they
 * have to be computed again when these change. The program and route filters narrow the rows,
 * while the flags, the program names and the summary cover all connections.
 */
#include "Fenwarden/SettingsWindow/ConnectionsList.h"

#include <algorithm>

#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Text/Numbers.h"

namespace fenwarden {

namespace {

constexpr int footerGap = 16;

// Formats for the app's language. The result is text already, which is what the summary puts into
// its placeholders.
std::string count(size_t number) { return platform::text::formatInteger(int64_t(number), appLanguage()); }

}  // namespace

std::vector<size_t> ConnectionsList::rows() const {
    const auto& connections = model.connections.get();
    std::vector<size_t> shown;
    for (size_t at = 0; at < connections.size(); ++at) {
        const ConnectionRecord& record = connections[at];
        if (!program.empty() && record.app != program) continue;
        // No route set means all routes; otherwise the record must match it as well as the
        // program.
        if (route && record.route != *route) continue;
        shown.push_back(at);
    }
    return shown;
}

std::set<std::string> ConnectionsList::programNames() const {
    std::set<std::string> names;
    for (const auto& record : model.connections.get()) names.insert(record.app);
    return names;
}

// Looks at all connections, so the answer stays the same while the user switches filters.
bool ConnectionsList::flags() const {
    const auto& connections = model.connections.get();
    return std::any_of(connections.begin(), connections.end(), [](const auto& record) { return record.country; });
}

std::optional<size_t> ConnectionsList::selectedRow(const std::vector<size_t>& rows) const {
    if (!selection) return std::nullopt;
    const auto& connections = model.connections.get();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](size_t at) { return connections[at].id() == *selection; });
    if (found == rows.end()) return std::nullopt;
    // The place among the shown rows: with rows 1, 4 and connection 4 selected, this is 1.
    return size_t(found - rows.begin());
}

std::optional<std::string> ConnectionsList::emptyText(const std::vector<size_t>& rows) const {
    if (!rows.empty()) return std::nullopt;
    // Connections exist but the filters leave none of them.
    if (!model.connections.get().empty()) return platform::localized("Nothing found");
    return platform::localized(model.filterUnreachable.get() ? "The filter isn't reachable" : "No active connections");
}

std::string ConnectionsList::summary() const {
    // Without the filter the counts would be misleading, so none are given.
    if (model.filterUnreachable.get())
        return platform::localized("The filter isn't reachable, so the connections aren't known");
    return localizedFormat("Connections: %lld · Programs: %lld", count(model.connections.get().size()),
                           count(programNames().size()));
}

std::string ConnectionsList::trafficLine() const {
    if (model.filterUnreachable.get()) return platform::localized("Today's traffic isn't known");
    return localizedFormat("Traffic today: through the secure connection %@, directly %@",
                           formatByteCount(model.sentSecureToday.get()), formatByteCount(model.sentDirectToday.get()));
}

std::vector<ConnectionsList::RouteItem> ConnectionsList::routeItems() {
    // The first two items carry no route. The second has no title either and differs from the
    // others by its last field.
    std::vector<RouteItem> items{{platform::localized("All Routes"), std::nullopt}, {{}, std::nullopt, true}};
    for (const Route each : ConnectionRecord::allRoutes) items.push_back({title(each), each});
    return items;
}

// The three direct routes share one arrow. There is no default case, so a compiler can warn when a
// new route is not handled; the return after the switch covers values outside the enumeration.
std::string_view ConnectionsList::symbol(Route route) {
    switch (route) {
        case Route::secure: return "lock.fill";
        case Route::directListed:
        case Route::direct:
        case Route::directSignIn: return "arrow.up.right";
        case Route::secureServer: return "server.rack";
        case Route::local: return "house.fill";
        case Route::proxy: return "arrow.triangle.branch";
    }
    return "arrow.up.right";
}

bool ConnectionsList::footerFitsOneRow(int width, int summaryWidth, int trafficWidth) {
    // An exact fit counts: with widths of 180 and 204 and the gap of 16, a footer 400 wide takes
    // one row and one 399 wide does not.
    return summaryWidth + footerGap + trafficWidth <= width;
}

}  // namespace fenwarden
