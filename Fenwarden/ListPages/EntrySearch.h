#pragma once

// The search of the addresses tab: the entries that hold a query, and, when
// none does, the entry that covers a searched name or address anyway (a
// parent domain or an address range). One per page view; each answer is
// kept for the list version and query it was computed for, so the several
// reads of one drawing cost one computation. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/ListEntry.h"

namespace fenwarden {

class EntrySearch {
public:
    // A searched name or address (lower-cased) and the entry covering it.
    struct Cover {
        std::string query;
        std::string entry;

        bool operator==(const Cover&) const = default;
    };

    // The entries that match `query`, in list order.
    const std::vector<ListEntry>& shown(const std::string& query, const std::vector<ListEntry>& entries,
                                        int64_t version);
    std::optional<Cover> cover(const std::string& query, const std::vector<ListEntry>& entries, int64_t version);

    // Uncached; `query` already lower-cased.
    static std::optional<Cover> covering(const std::string& query, const std::vector<ListEntry>& entries);

private:
    struct Shown {
        int64_t version = 0;
        std::string query;
        std::vector<ListEntry> entries;
    };
    struct Covered {
        int64_t version = 0;
        std::string query;
        std::optional<Cover> found;
    };

    std::optional<Shown> shownCache;
    std::optional<Covered> coverCache;
};

}  // namespace fenwarden
