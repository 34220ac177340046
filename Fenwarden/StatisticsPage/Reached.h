#pragma once

// The per-address statistics of the page's span, grouped for its lists:
// the addresses each program reached, the programs that reached each
// address, every address and every country with its traffic; and the three
// route totals the page shows on cards. Plain values. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/TrafficChoices.h"
#include "Fenwarden/StatisticsPage/Summary.h"
#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden::stats {

// What a row counts on the route filter: both routes, or one.
int64_t amountOn(std::optional<TrafficRoute> route, int64_t secure, int64_t direct);

struct Reached {
    struct Item {
        std::string id{};  // an address, a program key or a country code
        int64_t secure = 0;
        int64_t direct = 0;

        int64_t amount(std::optional<TrafficRoute> route) const { return amountOn(route, secure, direct); }
        bool operator==(const Item&) const = default;
    };

    using Table = std::unordered_map<std::string, std::vector<Item>>;

    // Tables and lists in no particular order.
    Table byProgram{};
    Table byAddress{};
    std::vector<Item> addresses{};
    std::vector<Item> countries{};

    Reached() = default;
    // Addresses without traffic are left out; the unattributed program "?"
    // is in none of the lists, though its bytes stay in the countries.
    explicit Reached(const TrafficReport::Addresses& record);

    // One item per key, by the route rule; also for keys without traffic.
    static std::vector<Item> items(const std::map<std::string, TrafficReport::RouteBytes>& table);

    bool operator==(const Reached&) const = default;
};

// One of the page's total cards; `color` names the route whose colour its
// swatch shows, none for the card of both routes. No bytes: not known, as
// the daemon did not answer.
struct Total {
    std::string title{};
    std::optional<TrafficRoute> color{};
    std::optional<int64_t> bytes = 0;
    std::string detail{};

    bool operator==(const Total&) const = default;
};

// The path shown under a program's name: its file, unless the file lies in
// its application, whose place is shown instead; none when it has neither.
std::optional<std::string> programLocation(const ProgramItem& item);

}  // namespace fenwarden::stats
