/*
 * Turns the address record into the grouped lists of Reached. The constructor walks the program
 * tables once, filling the per-program and per-address groups side by side, then sums the
 * per-address groups into the address totals. So an address that only "?" reached is in none of
 * these lists.
 */
#include "Fenwarden/StatisticsPage/Reached.h"

#include "Fenwarden/Core/AppNames.h"

namespace fenwarden::stats {

int64_t amountOn(std::optional<TrafficRoute> route, int64_t secure, int64_t direct) {
    // Saturates, so that two huge counts stay at the limit instead of overflowing.
    if (!route) return saturatingAdd(secure, direct);
    return *route == TrafficRoute::secure ? secure : direct;
}

std::vector<Reached::Item> Reached::items(const std::map<std::string, TrafficReport::RouteBytes>& table) {
    std::vector<Item> made;
    made.reserve(table.size());
    for (const auto& [key, routes] : table) made.push_back({key, secureBytes(routes), directBytes(routes)});
    return made;
}

Reached::Reached(const TrafficReport::Addresses& record)
    : countries(items(record.countries.value_or(std::map<std::string, TrafficReport::RouteBytes>{}))) {
    // An upper bound for the distinct addresses: two programs reaching the same one count it twice
    // here.
    size_t entries = 0;
    for (const auto& [program, table] : record.programs) entries += table.size();
    byAddress.reserve(entries);
    for (const auto& [program, table] : record.programs) {
        if (program == "?") continue;
        std::vector<Item> reached;
        for (const auto& [address, routes] : table) {
            Item item{address, secureBytes(routes), directBytes(routes)};
            if (item.amount(std::nullopt) <= 0) continue;
            byAddress[address].push_back({program, item.secure, item.direct});
            // Moved last, as byAddress takes its counts from the item first.
            reached.push_back(std::move(item));
        }
        if (!reached.empty()) byProgram.emplace(program, std::move(reached));
    }
    addresses.reserve(byAddress.size());
    for (const auto& [address, programs] : byAddress) {
        Item total{address};
        for (const auto& program : programs) {
            total.secure = saturatingAdd(total.secure, program.secure);
            total.direct = saturatingAdd(total.direct, program.direct);
        }
        addresses.push_back(std::move(total));
    }
}

std::optional<std::string> programLocation(const ProgramItem& item) {
    if (item.file) {
        if (const auto app = AppNames::found(item.bundle).app) {
            const std::string appPath = app->string();
            // The slash keeps a sibling out: "/A/Foo.app2/x" starts with "/A/Foo.app" but does not
            // lie in it.
            const bool insideApp = *item.file == appPath || item.file->starts_with(appPath + "/");
            if (!insideApp) return item.file;
        }
    }
    if (const auto url = item.url()) return url->string();
    return std::nullopt;
}

}  // namespace fenwarden::stats
