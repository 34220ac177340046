#pragma once

// The few names noted with a routed or kept address, sorted as text and
// packed back to back, each after its length: every DNS answer for a routed
// address looks its name up here, where a node set misses the cache once for
// the node and again for the name's text. Names taking `inlineBytes` bytes or
// fewer packed, as a single name nearly always does, stay in the entry itself;
// more go to the heap in one string. The length takes seven bits a byte, so no
// name is too long and no byte of a name needs escaping.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace fenwarden {

class NameSet {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        const_iterator() = default;
        explicit const_iterator(const char* at) : at(at) {}

        std::string_view operator*() const { return read(at).first; }
        const_iterator& operator++() {
            at = read(at).second;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const char* at = nullptr;
    };
    using iterator = const_iterator;

    NameSet() = default;
    NameSet(std::initializer_list<std::string_view> names) {
        for (const auto name : names) insert(name, names.size());
    }

    const_iterator begin() const { return const_iterator(packed().data()); }
    const_iterator end() const { return const_iterator(packed().data() + packed().size()); }
    bool empty() const { return packed().empty(); }
    size_t size() const { return size_t(std::distance(begin(), end())); }
    bool contains(std::string_view name) const { return find(name).held; }

    // Adds the name unless it is held or `most` names are.
    void insert(std::string_view name, size_t most) {
        const Place place = find(name);
        if (place.held || place.count >= most) return;
        std::string entry;
        for (size_t length = name.size(); length >= 0x80; length >>= 7) entry += char(0x80 | (length & 0x7f));
        entry += char(name.size() >> (7 * entry.size()));
        entry += name;
        std::string next(packed());
        next.insert(place.offset, entry);
        store(std::move(next));
    }

    bool operator==(const NameSet& other) const { return packed() == other.packed(); }

private:
    // The name at `at`, and where the next one starts.
    static std::pair<std::string_view, const char*> read(const char* at) {
        size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = uint8_t(*at++);
            length |= size_t(byte & 0x7f) << shift;
            if (byte < 0x80) break;
        }
        return {std::string_view(at, length), at + length};
    }

    struct Place {
        bool held = false;
        size_t offset = 0;  // where the name is, or goes
        size_t count = 0;   // of all names
    };
    Place find(std::string_view name) const {
        const std::string_view all = packed();
        Place place{false, all.size(), 0};
        bool placed = false;
        const char* const first = all.data();
        for (const char* at = first; at != first + all.size(); ++place.count) {
            const auto [held, next] = read(at);
            if (!placed && held >= name) {
                place.held = held == name;
                place.offset = size_t(at - first);
                placed = true;
            }
            at = next;
        }
        return place;
    }

    static constexpr size_t inlineBytes = 30;

    std::string_view packed() const { return spilled ? std::string_view(heap) : std::string_view(local.data(), localSize); }
    void store(std::string next) {
        spilled = next.size() > inlineBytes;
        if (spilled) {
            heap = std::move(next);
            return;
        }
        heap = std::string();
        std::copy(next.begin(), next.end(), local.begin());
        localSize = uint8_t(next.size());
    }

    std::array<char, inlineBytes> local{};
    uint8_t localSize = 0;
    bool spilled = false;
    std::string heap;
};

}  // namespace fenwarden
