/*
 * Counts traffic into day and address records, sums records into larger ones and trims long
 * address tables. New bytes of a connection enter through the two `add` functions, and whole
 * records are folded by the two `merge` functions; both end in the same saturating addition. The
 * route decides where bytes go: the secure and direct groups reach totals, hours and addresses,
 * while other routes show up only under their program. Merging addresses applies no limit, so a
 * caller that needs a bounded result passes the sum through `capped`.
 */
#include "FilterExtension/Statistics/StatisticsRecords.h"

#include <algorithm>
#include <limits>

namespace fenwarden {

namespace {

using Route = TrafficReport::Route;

constexpr size_t hoursADay = 24;

bool countsAsSecure(Route route) { return route == Route::secure; }

bool countsAsDirect(Route route) {
    return route == Route::directListed || route == Route::direct || route == Route::directSignIn;
}

bool countsByAddress(Route route) { return countsAsSecure(route) || countsAsDirect(route); }

void addBytes(int64_t& total, int64_t bytes) { total = saturatingAdd(total, bytes); }

void addRoutes(TrafficReport::RouteBytes& into, const TrafficReport::RouteBytes& from) {
    for (const auto& [route, bytes] : from) addBytes(into[route], bytes);
}

int64_t totalOf(const TrafficReport::RouteBytes& routes) {
    int64_t total = 0;
    for (const auto& [route, bytes] : routes) addBytes(total, bytes);
    return total;
}

// Sets an existing "*" aside, so it neither competes for a place nor loses its bytes, then folds
// the quieter addresses into it. With limit 3 and A 50, B 40, C 30 and "*" 5, the result is A, B
// and "*" with 35.
AddressTable cappedTable(const AddressTable& table, size_t limit) {
    std::vector<AddressEntry> entries;
    entries.reserve(table.size());
    TrafficReport::RouteBytes others;
    for (const auto& [address, routes] : table) {
        if (address == otherAddresses) {
            others = routes;
        } else {
            entries.emplace_back(address, routes);
        }
    }
    // Entries arrive in the map's text order and the sort is stable, so equal totals keep that
    // order and the cut is repeatable.
    std::stable_sort(entries.begin(), entries.end(), byTotalDescending);
    // One place is reserved for "*". A limit of 0 counts as 1, since 0 - 1 would wrap to a huge
    // size.
    const size_t kept = std::min(entries.size(), std::max<size_t>(limit, 1) - 1);
    for (auto entry = entries.begin() + ptrdiff_t(kept); entry != entries.end(); ++entry) addRoutes(others, entry->second);
    entries.resize(kept);
    AddressTable result(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    if (!others.empty()) result.emplace(otherAddresses, std::move(others));
    return result;
}

}  // namespace

TrafficReport::Day emptyDay(const std::string& name) { return TrafficReport::Day{.day = name}; }

TrafficReport::Addresses emptyAddresses(const std::string& name) { return TrafficReport::Addresses{.day = name}; }

bool hasTraffic(const TrafficReport::Day& day) {
    // The programs are checked too, because a route outside both groups leaves the two totals at
    // 0.
    return saturatingAdd(day.secure, day.direct) > 0 || !day.programs.empty();
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of `b` tells which
    // end was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingSubtract(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // A difference overflows only when the signs differ: a negative `b` means the top was passed,
    // as in 0 minus the minimum.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::vector<int64_t> addToHour(int64_t bytes, int64_t hour, std::optional<std::vector<int64_t>> slots) {
    std::vector<int64_t> hours = std::move(slots).value_or(std::vector<int64_t>{});
    if (hours.size() != hoursADay) hours.assign(hoursADay, 0);
    addBytes(hours[size_t(std::clamp<int64_t>(hour, 0, hoursADay - 1))], bytes);
    return hours;
}

void add(TrafficReport::Day& day, int64_t bytes, const TrafficReport::Connection& connection, int64_t hour) {
    if (countsAsSecure(connection.route)) {
        addBytes(day.secure, bytes);
        day.secureHours = addToHour(bytes, hour, std::move(day.secureHours));
    } else if (countsAsDirect(connection.route)) {
        addBytes(day.direct, bytes);
        day.directHours = addToHour(bytes, hour, std::move(day.directHours));
    }
    addBytes(day.programs[connection.app][std::string(toString(connection.route))], bytes);
    if (connection.file) {
        if (!day.files) day.files.emplace();
        // Keeps the first file seen for the program, unlike `merge`, where the later day's file
        // wins.
        day.files->try_emplace(connection.app, *connection.file);
    }
}

void add(TrafficReport::Addresses& addresses, int64_t bytes, const TrafficReport::Connection& connection) {
    // Returning before the table is looked up keeps programs without such traffic from gaining an
    // empty entry.
    if (!countsByAddress(connection.route)) return;
    const std::string route(toString(connection.route));
    AddressTable& table = addresses.programs[connection.app];
    // Searched before the limit is checked, so an address already listed keeps its own entry in a
    // full table.
    auto entry = table.find(connection.address);
    if (entry == table.end()) {
        const bool full = table.size() >= addressesPerProgram;
        entry = table.try_emplace(full ? std::string(otherAddresses) : connection.address).first;
    }
    addBytes(entry->second[route], bytes);
    // Bytes counted under "*" still reach their country.
    if (connection.country) {
        if (!addresses.countries) addresses.countries.emplace();
        addBytes((*addresses.countries)[*connection.country][route], bytes);
    }
}

void merge(TrafficReport::Day& month, const TrafficReport::Day& day) {
    addBytes(month.secure, day.secure);
    addBytes(month.direct, day.direct);
    for (const auto& [program, routes] : day.programs) addRoutes(month.programs[program], routes);
    if (day.files) {
        if (!month.files) month.files.emplace();
        for (const auto& [program, file] : *day.files) month.files->insert_or_assign(program, file);
    }
}

void merge(TrafficReport::Addresses& sum, const ProgramAddresses& programs, const std::optional<CountryBytes>& countries) {
    for (const auto& [program, table] : programs) {
        AddressTable& into = sum.programs[program];
        for (const auto& [address, routes] : table) addRoutes(into[address], routes);
    }
    if (!countries) return;
    for (const auto& [country, routes] : *countries) {
        // Created inside the loop, so a given but empty map leaves `sum` without countries.
        if (!sum.countries) sum.countries.emplace();
        addRoutes((*sum.countries)[country], routes);
    }
}

TrafficReport::Addresses capped(const TrafficReport::Addresses& addresses, size_t limit) {
    TrafficReport::Addresses result = addresses;
    for (auto& [program, table] : result.programs) {
        if (table.size() > limit) table = cappedTable(table, limit);
    }
    return result;
}

// The comparison must stay strict: std::stable_sort needs equal totals to compare false both ways.
bool byTotalDescending(const AddressEntry& a, const AddressEntry& b) { return totalOf(a.second) > totalOf(b.second); }

}  // namespace fenwarden
