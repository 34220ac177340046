#pragma once

// What the statistics page derives from the address record and keeps across
// drawings: the grouped statistics of the record's version, and the sorted
// lists made from them. One per page; main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/TrafficChoices.h"
#include "Fenwarden/StatisticsPage/Reached.h"
#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {

class StatisticsCache {
public:
    // Which sorted list: the address list, or the sub-list of an opened
    // program or address. Fields, not a joined text, so that no program
    // key with spaces names another list.
    struct ListKey {
        enum class Kind { addresses, addressesOfProgram, programsOfAddress };

        Kind kind = Kind::addresses;
        std::string row{};  // the opened program key or address
        std::optional<TrafficRoute> route{};
        TrafficSort sort = TrafficSort::traffic;
        std::string search{};  // the search it was narrowed by, if any

        auto operator<=>(const ListKey&) const = default;
    };

    // A sorted list and the bar scale of its rows.
    struct List {
        std::vector<stats::Reached::Item> items{};
        // The largest amount among the entries that passed the route filter, at least 1.
        int64_t most = 1;
        // Entries that passed the route filter, before the search.
        size_t passed = 0;
    };

    // The cache's lists are flushed whole once they hold this many.
    static constexpr size_t keyLimit = 64;

    // The grouped statistics of the record, rebuilt (and the lists emptied)
    // only when `version` differs from the one they were built from.
    const stats::Reached& reached(const TrafficReport::Addresses& record, int64_t version);

    // The list stored under `key`, else the one `make` gives, stored.
    std::shared_ptr<const List> list(const ListKey& key, const std::function<List()>& make);

    int64_t version = -1;
    stats::Reached reachedNow{};
    std::map<ListKey, std::shared_ptr<const List>> lists{};
};

}  // namespace fenwarden
