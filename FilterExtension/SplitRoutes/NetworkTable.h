#pragma once

// Maps from networks to values, and sets of networks, held in one flat array,
// open-addressed with linear probing: the hooks of new flows and DNS answers
// ask the routed hosts of a large table, where a node map misses the cache
// once for its bucket and again for each node it walks. A removal shifts the
// rest of its run back, so no tombstones slow later look-ups. Beside the slots
// lies a byte for each, naming it empty or holding seven bits of its key's
// hash: a probe reads the slot only when those match, so a look-up costs one
// miss of a large table, not one for the key and another for the slot's flag
// at its end. Iteration order is unspecified, and anything that adds or
// removes invalidates iterators and references. A table of many entries lies
// on huge pages, as the site lists' tables do: each look-up of a random host
// would otherwise also walk the page tables.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FenwardenRules/SiteLists/LargeTableAllocator.h"

namespace fenwarden {

// `Entry` is a `const IPNetwork` (a set) or a `std::pair<const IPNetwork, Value>` (a map).
template <typename Entry>
class NetworkTable {
public:
    using value_type = Entry;

private:
    using Slot = std::optional<Entry>;
    using Slots = std::vector<Slot, LargeTableAllocator<Slot>>;
    using Tags = std::vector<uint8_t, LargeTableAllocator<uint8_t>>;

    static const IPNetwork& keyOf(const IPNetwork& entry) { return entry; }
    template <typename Value>
    static const IPNetwork& keyOf(const std::pair<const IPNetwork, Value>& entry) {
        return entry.first;
    }

    template <typename Slots, typename Element>
    class Cursor {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<Element>;
        using difference_type = std::ptrdiff_t;
        using pointer = Element*;
        using reference = Element&;

        Cursor() = default;
        Cursor(Slots* slots, size_t index) : slots(slots), index(index) { skipEmpty(); }

        reference operator*() const { return *(*slots)[index]; }
        pointer operator->() const { return &*(*slots)[index]; }
        Cursor& operator++() {
            ++index;
            skipEmpty();
            return *this;
        }
        Cursor operator++(int) {
            Cursor before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Cursor& other) const { return index == other.index; }

    private:
        void skipEmpty() {
            while (index < slots->size() && !(*slots)[index]) ++index;
        }

        Slots* slots = nullptr;
        size_t index = 0;
    };

public:
    using iterator = Cursor<Slots, Entry>;
    using const_iterator = Cursor<const Slots, const Entry>;

    NetworkTable() = default;
    NetworkTable(const NetworkTable&) = default;
    NetworkTable(NetworkTable&& other) noexcept
        : slots(std::exchange(other.slots, {})), tags(std::exchange(other.tags, {})),
          count(std::exchange(other.count, 0)) {}
    // Through a copy: an entry's key is const, so slots are never assigned.
    NetworkTable& operator=(const NetworkTable& other) {
        if (this != &other) *this = NetworkTable(other);
        return *this;
    }
    NetworkTable& operator=(NetworkTable&& other) noexcept {
        slots = std::exchange(other.slots, {});
        tags = std::exchange(other.tags, {});
        count = std::exchange(other.count, 0);
        return *this;
    }

    iterator begin() { return {&slots, 0}; }
    iterator end() { return {&slots, slots.size()}; }
    const_iterator begin() const { return {&slots, 0}; }
    const_iterator end() const { return {&slots, slots.size()}; }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Keeps the slots, as a vector keeps its capacity: a table filled again
    // each pass grows once.
    void clear() {
        for (auto& slot : slots) slot.reset();
        std::fill(tags.begin(), tags.end(), vacant);
        count = 0;
    }

    iterator find(const IPNetwork& key) {
        const auto index = indexOf(key);
        return index ? iterator(&slots, *index) : end();
    }
    const_iterator find(const IPNetwork& key) const {
        const auto index = indexOf(key);
        return index ? const_iterator(&slots, *index) : end();
    }
    bool contains(const IPNetwork& key) const { return indexOf(key).has_value(); }
    // Starts loading where the key's probe begins, so that a look-up made
    // after other work finds it in the cache.
    void prefetch(const IPNetwork& key) const {
        if (count == 0) return;
        const size_t index = home(key).index;
        __builtin_prefetch(&tags[index]);
        const auto* slot = reinterpret_cast<const char*>(&slots[index]);
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + sizeof(Slot) - 1);
    }

    auto& at(const IPNetwork& key) { return const_cast<decltype(Entry::second)&>(std::as_const(*this).at(key)); }
    const auto& at(const IPNetwork& key) const {
        const auto index = indexOf(key);
        if (!index) throw std::out_of_range("NetworkTable::at");
        return (*slots[*index]).second;
    }

    auto& operator[](const IPNetwork& key) { return try_emplace(key).first->second; }

    // As the standard containers: nothing changes when the key is held.
    std::pair<iterator, bool> insert(const IPNetwork& key) { return place(key, [&](Slot& slot) { slot.emplace(key); }); }
    template <typename... Arguments>
    std::pair<iterator, bool> try_emplace(const IPNetwork& key, Arguments&&... arguments) {
        return place(key, [&](Slot& slot) {
            slot.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::forward<Arguments>(arguments)...));
        });
    }
    template <typename Given>
    std::pair<iterator, bool> emplace(const IPNetwork& key, Given&& value) {
        return try_emplace(key, std::forward<Given>(value));
    }
    template <typename Given>
    std::pair<iterator, bool> insert_or_assign(const IPNetwork& key, Given&& value) {
        auto [place, added] = try_emplace(key, std::forward<Given>(value));
        if (!added) place->second = std::forward<Given>(value);
        return {place, added};
    }

    size_t erase(const IPNetwork& key) {
        const auto index = indexOf(key);
        if (!index) return 0;
        removeAt(*index);
        return 1;
    }

    // Removes the entries the predicate holds for, which may move their
    // values away first; returns how many.
    template <typename Predicate>
    size_t eraseIf(Predicate predicate) {
        std::vector<IPNetwork> doomed;
        for (auto& entry : *this) {
            if (predicate(entry)) doomed.push_back(keyOf(entry));
        }
        for (const auto& key : doomed) erase(key);
        return doomed.size();
    }

private:
    static constexpr size_t smallest = 16;
    static constexpr uint8_t vacant = 0;

    // Where a key's probe starts, and the tag of its slot.
    struct Home {
        size_t index;
        uint8_t tag;
    };

    template <typename Make>
    std::pair<iterator, bool> place(const IPNetwork& key, Make make) {
        if (const auto index = indexOf(key)) return {iterator(&slots, *index), false};
        growForOneMore();
        const Home start = home(key);
        const size_t index = freeFrom(start.index);
        make(slots[index]);
        tags[index] = start.tag;
        ++count;
        return {iterator(&slots, index), true};
    }

    // The hash spread by a multiplicative step: the slot is its top bits,
    // the tag seven bits from its middle, with the top bit set.
    Home home(const IPNetwork& key) const {
        const uint64_t spread = uint64_t(std::hash<IPNetwork>()(key)) * 0x9e3779b97f4a7c15ull;
        return {size_t(spread >> (64 - std::countr_zero(slots.size()))), uint8_t(0x80 | ((spread >> 24) & 0x7f))};
    }
    size_t next(size_t index) const { return (index + 1) & (slots.size() - 1); }
    size_t freeFrom(size_t index) const {
        while (tags[index] != vacant) index = next(index);
        return index;
    }

    std::optional<size_t> indexOf(const IPNetwork& key) const {
        if (count == 0) return std::nullopt;
        const Home start = home(key);
        for (size_t index = start.index;; index = next(index)) {
            if (tags[index] == vacant) return std::nullopt;
            if (tags[index] == start.tag && keyOf(*slots[index]) == key) return index;
        }
    }

    // At most half the slots taken: runs stay short on a miss.
    void growForOneMore() {
        if (2 * (count + 1) <= slots.size()) return;
        const size_t size = std::max(smallest, 2 * slots.size());
        Slots old = std::exchange(slots, Slots(size));
        tags.assign(size, vacant);
        for (auto& slot : old) {
            if (!slot) continue;
            const Home start = home(keyOf(*slot));
            const size_t index = freeFrom(start.index);
            slots[index].emplace(std::move(*slot));
            tags[index] = start.tag;
        }
    }

    // Empties the slot, then moves back each later entry of the run whose
    // home does not lie between the hole and the entry (cyclically).
    void removeAt(size_t hole) {
        slots[hole].reset();
        tags[hole] = vacant;
        --count;
        for (size_t index = next(hole); tags[index] != vacant; index = next(index)) {
            const size_t wanted = home(keyOf(*slots[index])).index;
            const bool staysPut = hole <= index ? (hole < wanted && wanted <= index)
                                                : (hole < wanted || wanted <= index);
            if (staysPut) continue;
            slots[hole].emplace(std::move(*slots[index]));
            slots[index].reset();
            tags[hole] = std::exchange(tags[index], vacant);
            hole = index;
        }
    }

    Slots slots;  // a power of two of them, or none
    Tags tags;    // one for each slot
    size_t count = 0;
};

template <typename Value>
using NetworkMap = NetworkTable<std::pair<const IPNetwork, Value>>;
using NetworkSet = NetworkTable<const IPNetwork>;

}  // namespace fenwarden
