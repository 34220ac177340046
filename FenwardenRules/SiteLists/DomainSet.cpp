#include "FenwardenRules/SiteLists/DomainSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace fenwarden {

namespace {

// List texts come from outside: a per-process random key keeps a crafted list
// from piling its names into a few buckets.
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

// The multipliers of the split-block Bloom filter: each picks a bit of one
// word from the same 32 hash bits.
constexpr uint32_t filterSalts[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                     0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};
constexpr uint64_t filterMix = 0x9e3779b97f4a7c15ull;
constexpr uint64_t secondBucketMix = 0xc2b2ae3d27d4eb4full;

inline uint32_t filterBit(uint32_t bits, size_t word) { return 1u << ((bits * filterSalts[word]) >> 27); }

constexpr uint8_t overflowedBit = 0x80;
constexpr uint8_t usedMask = 0x7f;

// Fill limits as fractions of the bucket bytes: a table grows past the first,
// is built at the second and rebuilt smaller below the third.
constexpr double growAbove = 0.9;
constexpr double buildAt = 0.8;
constexpr double shrinkBelow = 0.6;

// Maps a hash onto any count without a power-of-two table, which would waste
// up to half of it.
inline size_t scaled(uint64_t hash, size_t count) { return size_t(((unsigned __int128)hash * count) >> 64); }

}  // namespace

namespace {

uint64_t mixLabel(uint64_t hash, std::string_view label) {
    constexpr uint64_t k1 = 0xa0761d6478bd642full;
    constexpr uint64_t k2 = 0xe7037ed1a0b428dbull;
    // The length keeps "ab.c" and "a.bc" apart.
    hash ^= (label.size() + 1) * k1;
    const char* bytes = label.data();
    size_t remaining = label.size();
    while (remaining > 8) {
        hash = fold(hash ^ load(bytes, 8), k2);
        bytes += 8;
        remaining -= 8;
    }
    return fold(hash ^ load(bytes, remaining) ^ k2, k1);
}

}  // namespace

uint64_t DomainSet::hashOf(std::string_view name) const {
    uint64_t hash = processKey();
    size_t end = name.size();
    while (true) {
        size_t dot = name.rfind('.', end == 0 ? 0 : end - 1);
        if (end == 0 || dot == std::string_view::npos) return mixLabel(hash, name.substr(0, end));
        hash = mixLabel(hash, name.substr(dot + 1, end - dot - 1));
        end = dot;
    }
}

uint64_t DomainSet::extendHash(uint64_t parentHash, std::string_view label) const {
    return mixLabel(parentHash, label);
}

size_t DomainSet::firstBucket(uint64_t hash) const { return scaled(hash, buckets.size()); }

// Remixed so that the two buckets, and the filter block, are independent.
size_t DomainSet::secondBucket(uint64_t hash) const { return scaled(fold(hash, secondBucketMix), buckets.size()); }

size_t DomainSet::filterIndex(uint64_t hash) const { return scaled(fold(hash, filterMix), filter.size()); }

bool DomainSet::filterHolds(uint64_t hash) const {
    const FilterBlock& block = filter[filterIndex(hash)];
    auto bits = uint32_t(hash);
    for (size_t word = 0; word < 8; ++word) {
        if (!(block.words[word] & filterBit(bits, word))) return false;
    }
    return true;
}

void DomainSet::addToFilter(uint64_t hash) {
    FilterBlock& block = filter[filterIndex(hash)];
    auto bits = uint32_t(hash);
    for (size_t word = 0; word < 8; ++word) block.words[word] |= filterBit(bits, word);
}

void DomainSet::prefetchFilter(uint64_t hash) const {
    if (count > 0) __builtin_prefetch(&filter[filterIndex(hash)]);
}

bool DomainSet::mayContain(uint64_t hash) const {
    if (count == 0 || !filterHolds(hash)) return false;
    __builtin_prefetch(&buckets[firstBucket(hash)]);
    __builtin_prefetch(&buckets[secondBucket(hash)]);
    return true;
}

size_t DomainSet::entryLength(const Bucket& bucket, size_t offset) {
    uint8_t first = bucket.data[offset];
    return first == longNameMarker ? longNameEntry : 1 + size_t(first);
}

std::string_view DomainSet::nameAt(const Bucket& bucket, size_t offset) const {
    const uint8_t* entry = bucket.data + offset;
    if (entry[0] != longNameMarker) return {reinterpret_cast<const char*>(entry + 1), entry[0]};
    uint32_t position;
    std::memcpy(&position, entry + 2, sizeof position);
    return {longNames.data() + position + 1, size_t(uint8_t(longNames[position]))};
}

bool DomainSet::bucketHolds(const Bucket& bucket, std::string_view name) const {
    size_t used = bucket.header & usedMask;
    for (size_t offset = 0; offset < used; offset += entryLength(bucket, offset)) {
        const uint8_t* entry = bucket.data + offset;
        bool isLong = entry[0] == longNameMarker;
        size_t length = isLong ? entry[1] : entry[0];
        if (length != name.size()) continue;
        if (isLong ? nameAt(bucket, offset) == name : std::memcmp(entry + 1, name.data(), length) == 0) return true;
    }
    return false;
}

bool DomainSet::contains(std::string_view name, uint64_t hash) const {
    if (count == 0 || name.empty() || name.size() > longestName || !filterHolds(hash)) return false;
    size_t first = firstBucket(hash);
    if (bucketHolds(buckets[first], name) || bucketHolds(buckets[secondBucket(hash)], name)) return true;
    // Names that found both their buckets full went to the buckets after the
    // first, each passed bucket marked.
    for (size_t index = first, visited = 0; buckets[index].header & overflowedBit && visited < buckets.size();
         ++visited) {
        index = nextBucket(index);
        if (bucketHolds(buckets[index], name)) return true;
    }
    return false;
}

bool DomainSet::contains(std::string_view name) const { return contains(name, hashOf(name)); }

bool DomainSet::insert(std::string_view name) {
    if (name.empty() || name.size() > longestName) return false;
    uint64_t hash = hashOf(name);
    if (contains(name, hash)) return false;

    uint8_t entry[1 + longestInlineName];
    size_t length;
    if (name.size() <= longestInlineName) {
        entry[0] = uint8_t(name.size());
        std::memcpy(entry + 1, name.data(), name.size());
        length = 1 + name.size();
    } else {
        if (longNames.size() + 1 + name.size() > std::numeric_limits<uint32_t>::max()) return false;
        auto position = uint32_t(longNames.size());
        longNames.push_back(char(uint8_t(name.size())));
        longNames.insert(longNames.end(), name.begin(), name.end());
        entry[0] = longNameMarker;
        entry[1] = uint8_t(name.size());
        std::memcpy(entry + 2, &position, sizeof position);
        length = longNameEntry;
    }
    if (double(entryBytes + length) > double(buckets.size() * bucketData) * growAbove) {
        // Doubling: a table reserved too small is rebuilt a few times, not
        // once for every few names.
        rebuild(std::max(bucketsFor(entryBytes + length, buildAt), 2 * buckets.size()));
    }
    while (!place(entry, length, hash)) rebuild(buckets.size() * 2);
    entryBytes += length;
    ++count;
    return true;
}

// Puts an entry into whichever of its two buckets has more room or, when
// neither has enough, into the first bucket after the first one that has,
// marking the full buckets passed so that lookups go on past them. False when
// no bucket has room, which the fill limits make all but impossible.
bool DomainSet::place(const uint8_t* entry, size_t length, uint64_t hash) {
    auto roomIn = [&](size_t index) { return bucketData - (buckets[index].header & usedMask); };
    size_t first = firstBucket(hash), second = secondBucket(hash);
    size_t chosen = roomIn(second) > roomIn(first) ? second : first;
    for (size_t visited = 0; visited <= buckets.size(); ++visited) {
        if (roomIn(chosen) >= length) {
            Bucket& bucket = buckets[chosen];
            size_t used = bucket.header & usedMask;
            std::memcpy(bucket.data + used, entry, length);
            bucket.header = uint8_t((bucket.header & overflowedBit) | (used + length));
            addToFilter(hash);
            return true;
        }
        if (visited == 0) chosen = first;
        buckets[chosen].header |= overflowedBit;
        chosen = nextBucket(chosen);
    }
    return false;
}

size_t DomainSet::bucketsFor(size_t bytes, double load) {
    return std::max<size_t>(1, size_t(std::ceil(double(bytes) / (double(bucketData) * load))));
}

void DomainSet::rebuild(size_t bucketCount) {
    auto old = std::move(buckets);
    for (bool placedAll = false; !placedAll; bucketCount *= 2) {
        buckets.assign(bucketCount, Bucket{});
        filter.assign((bucketCount + bucketsPerFilterBlock - 1) / bucketsPerFilterBlock, FilterBlock{});
        placedAll = placeAll(old);
    }
}

bool DomainSet::placeAll(const std::vector<Bucket, LargeTableAllocator<Bucket>>& from) {
    for (const Bucket& bucket : from) {
        size_t used = bucket.header & usedMask;
        for (size_t offset = 0; offset < used; offset += entryLength(bucket, offset)) {
            if (!place(bucket.data + offset, entryLength(bucket, offset), hashOf(nameAt(bucket, offset)))) {
                return false;
            }
        }
    }
    return true;
}

void DomainSet::reserve(size_t nameBytes) {
    size_t wanted = bucketsFor(entryBytes + nameBytes, buildAt);
    if (wanted > buckets.size()) rebuild(wanted);
}

void DomainSet::shrinkToFit() {
    if (count == 0) {
        buckets = {};
        filter = {};
        longNames = {};
        entryBytes = 0;
        return;
    }
    if (double(entryBytes) < double(buckets.size() * bucketData) * shrinkBelow) {
        rebuild(bucketsFor(entryBytes, buildAt));
    }
    longNames.shrink_to_fit();
}

bool DomainSet::operator==(const DomainSet& other) const {
    if (count != other.count) return false;
    for (std::string_view name : *this) {
        if (!other.contains(name)) return false;
    }
    return true;
}

DomainSet::Iterator DomainSet::begin() const { return Iterator(this, 0, 0); }
DomainSet::Iterator DomainSet::end() const { return Iterator(this, buckets.size(), 0); }

DomainSet::Iterator::Iterator(const DomainSet* set, size_t bucket, size_t offset)
    : set(set), bucket(bucket), offset(offset) {
    skipEmptyBuckets();
}

void DomainSet::Iterator::skipEmptyBuckets() {
    while (bucket < set->buckets.size() && offset >= (set->buckets[bucket].header & usedMask)) {
        ++bucket;
        offset = 0;
    }
}

std::string_view DomainSet::Iterator::operator*() const { return set->nameAt(set->buckets[bucket], offset); }

DomainSet::Iterator& DomainSet::Iterator::operator++() {
    offset += entryLength(set->buckets[bucket], offset);
    skipEmptyBuckets();
    return *this;
}

DomainSet::Iterator DomainSet::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

}  // namespace fenwarden
