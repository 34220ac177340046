#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Data/UUID.h"

namespace fenwarden {

// Per-flow values between the callbacks of one flow, keyed by the flow's
// identifier and bounded both in size and in age, so that a table stays small
// even when its owner never removes an entry (flows can vanish without a
// closing callback).
//
// Times are seconds of system uptime, read by the caller when it stores
// (`platform::Clock::current().uptime()`). The table has no lock of its own:
// each instance is guarded by a lock of its owner.
//
// A table without values (only the identifiers and their times) is a
// `FlowTable<>`.
template <typename Value = std::monostate>
class FlowTable {
public:
    struct Entry {
        Value value;
        double since;  // uptime of the last store
    };

    FlowTable(size_t most, double stale) : mostEntries(most), staleAge(stale) {}

    size_t most() const { return mostEntries; }
    double stale() const { return staleAge; }

    // Stores `value` for `id`. A new key that finds the table full first drops
    // the stale entries and, when that frees no room, keeps only the newest
    // `most / 2` of the rest. Never refuses.
    void insert(Value value, const platform::UUID& id, double now) {
        if (auto found = entries.find(id); found != entries.end()) {
            found->second = Entry{std::move(value), now};
            return;
        }
        if (entries.size() >= mostEntries) {
            dropStale(now);
            if (entries.size() >= mostEntries) keepNewest(mostEntries / 2);
        }
        entries.emplace(id, Entry{std::move(value), now});
    }

    // Stores `value` for `id` unless the table is still full after dropping its
    // stale entries; answers whether it stored.
    bool add(Value value, const platform::UUID& id, double now) {
        if (auto found = entries.find(id); found != entries.end()) {
            found->second = Entry{std::move(value), now};
            return true;
        }
        if (entries.size() >= mostEntries) {
            dropStale(now);
            if (entries.size() >= mostEntries) return false;
        }
        entries.emplace(id, Entry{std::move(value), now});
        return true;
    }

    // Owners read and remove entries here directly.
    std::unordered_map<platform::UUID, Entry> entries;

private:
    // An entry exactly `stale` seconds old is stale.
    void dropStale(double now) {
        std::erase_if(entries, [&](const auto& item) { return now - item.second.since >= staleAge; });
    }

    // Entries stored at the same time fall on either side of the cut.
    void keepNewest(size_t count) {
        std::vector<std::pair<double, platform::UUID>> ages;
        ages.reserve(entries.size());
        for (const auto& [id, entry] : entries) ages.emplace_back(entry.since, id);
        auto cut = ages.begin() + static_cast<std::ptrdiff_t>(std::min(count, ages.size()));
        std::nth_element(ages.begin(), cut, ages.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (auto dropped = cut; dropped != ages.end(); ++dropped) entries.erase(dropped->second);
    }

    size_t mostEntries;
    double staleAge;
};

}  // namespace fenwarden
