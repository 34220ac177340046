#pragma once

// The listed names of a site list. Subscriptions hold a million names or
// more and every new connection looks up each parent domain of its host, so
// the set keeps all names back to back in one arena and finds them through an
// open-addressing table of 8-byte slots: about 20 bytes of arena and 10 to 21
// bytes of table per name, and no allocation on lookup.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace fenwarden {

class DomainSet {
public:
    // Names are stored with a one-byte length.
    static constexpr size_t longestName = 255;

    // Adds a name of 1 to longestName bytes; false when it was already there
    // or cannot be held (empty, too long, or an arena beyond 4 GiB).
    bool insert(std::string_view name);
    bool contains(std::string_view name) const;  // false for names it could never hold

    size_t size() const { return count; }
    bool empty() const { return count == 0; }

    // Gives back the arena's unused growth room once a text has been read.
    void shrinkToFit();

    // Walks the names in the order they were first inserted.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() = default;
        std::string_view operator*() const;
        Iterator& operator++();
        Iterator operator++(int);
        bool operator==(const Iterator&) const = default;

    private:
        friend class DomainSet;
        explicit Iterator(const char* position) : position(position) {}
        const char* position = nullptr;
    };
    Iterator begin() const { return Iterator(arena.data()); }
    Iterator end() const { return Iterator(arena.data() + arena.size()); }

    // Equal as sets: the same names, in any order.
    bool operator==(const DomainSet& other) const;

private:
    // A slot holds the name's arena offset plus one in its low half (zero
    // marks an empty slot) and the high half of the name's hash in its high
    // half, so most mismatches are rejected without reading the arena.
    using Slot = uint64_t;

    size_t findSlot(std::string_view name, uint64_t hash) const;
    size_t firstEmptySlot(uint64_t hash) const;
    std::string_view nameAt(uint32_t offset) const;
    void grow();

    std::vector<char> arena;
    std::vector<Slot> slots;
    size_t count = 0;
};

}  // namespace fenwarden
