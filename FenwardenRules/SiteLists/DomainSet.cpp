#include "FenwardenRules/SiteLists/DomainSet.h"

#include <cstring>
#include <limits>
#include <random>

namespace fenwarden {

namespace {

// List texts come from outside: a per-process random key keeps a crafted list
// from piling its names onto one probe chain.
uint64_t processKey() {
    static const uint64_t key = [] {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device() ^ 0x9e3779b97f4a7c15ull;
    }();
    return key;
}

// Full 64x64 -> 128-bit multiply folded to 64 bits.
inline uint64_t fold(uint64_t a, uint64_t b) {
    unsigned __int128 product = (unsigned __int128)a * b;
    return uint64_t(product) ^ uint64_t(product >> 64);
}

inline uint64_t load(const char* bytes, size_t length) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, length);
    return value;
}

uint64_t hashName(std::string_view name) {
    constexpr uint64_t k1 = 0xa0761d6478bd642full;
    constexpr uint64_t k2 = 0xe7037ed1a0b428dbull;
    uint64_t hash = processKey() ^ (name.size() * k1);
    const char* bytes = name.data();
    size_t remaining = name.size();
    while (remaining >= 16) {
        hash = fold(load(bytes, 8) ^ k1 ^ hash, load(bytes + 8, 8) ^ k2);
        bytes += 16;
        remaining -= 16;
    }
    uint64_t a = remaining >= 8 ? load(bytes, 8) : load(bytes, remaining);
    uint64_t b = remaining > 8 ? load(bytes + 8, remaining - 8) : 0;
    return fold(fold(a ^ k1 ^ hash, b ^ k2), k1 ^ name.size());
}

constexpr size_t firstCapacity = 16;
constexpr uint64_t emptySlot = 0;

inline uint32_t tagOf(uint64_t hash) { return uint32_t(hash >> 32); }
inline uint32_t tagOfSlot(uint64_t slot) { return uint32_t(slot >> 32); }
inline uint32_t offsetOfSlot(uint64_t slot) { return uint32_t(slot) - 1; }
inline uint64_t makeSlot(uint32_t offset, uint64_t hash) {
    return (uint64_t(tagOf(hash)) << 32) | (uint64_t(offset) + 1);
}

}  // namespace

std::string_view DomainSet::nameAt(uint32_t offset) const {
    return {arena.data() + offset + 1, size_t(uint8_t(arena[offset]))};
}

// Index of the slot that holds the name, or of the empty slot where it would go.
size_t DomainSet::findSlot(std::string_view name, uint64_t hash) const {
    size_t mask = slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
        Slot slot = slots[index];
        if (slot == emptySlot) return index;
        if (tagOfSlot(slot) == tagOf(hash) && nameAt(offsetOfSlot(slot)) == name) return index;
    }
}

size_t DomainSet::firstEmptySlot(uint64_t hash) const {
    size_t mask = slots.size() - 1;
    size_t index = hash & mask;
    while (slots[index] != emptySlot) index = (index + 1) & mask;
    return index;
}

bool DomainSet::contains(std::string_view name) const {
    if (count == 0 || name.size() > longestName) return false;
    return slots[findSlot(name, hashName(name))] != emptySlot;
}

bool DomainSet::insert(std::string_view name) {
    if (name.empty() || name.size() > longestName) return false;
    if (arena.size() + 1 + name.size() >= std::numeric_limits<uint32_t>::max()) return false;
    uint64_t hash = hashName(name);
    if (count > 0 && slots[findSlot(name, hash)] != emptySlot) return false;
    // Keep the table at most three quarters full so probe chains stay short.
    if ((count + 1) * 4 > slots.size() * 3) grow();
    auto offset = uint32_t(arena.size());
    arena.push_back(char(uint8_t(name.size())));
    arena.insert(arena.end(), name.begin(), name.end());
    slots[firstEmptySlot(hash)] = makeSlot(offset, hash);
    ++count;
    return true;
}

void DomainSet::grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? firstCapacity : old.size() * 2, emptySlot);
    for (Slot slot : old) {
        if (slot == emptySlot) continue;
        uint32_t offset = offsetOfSlot(slot);
        slots[firstEmptySlot(hashName(nameAt(offset)))] = slot;
    }
}

void DomainSet::shrinkToFit() { arena.shrink_to_fit(); }

bool DomainSet::operator==(const DomainSet& other) const {
    if (count != other.count) return false;
    for (std::string_view name : *this) {
        if (!other.contains(name)) return false;
    }
    return true;
}

std::string_view DomainSet::Iterator::operator*() const {
    return {position + 1, size_t(uint8_t(*position))};
}

DomainSet::Iterator& DomainSet::Iterator::operator++() {
    position += 1 + size_t(uint8_t(*position));
    return *this;
}

DomainSet::Iterator DomainSet::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

}  // namespace fenwarden
