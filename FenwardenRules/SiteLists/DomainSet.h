#pragma once

// The listed names of a site list. Subscriptions hold a million names or
// more, and every new connection looks up each parent domain of its host, so
// a lookup must cost at most one memory access and no allocation.
//
// Names are packed into 64-byte buckets (one cache line each). Each name may
// go into either of two buckets chosen by its hash, whichever has more room,
// which keeps the buckets evenly filled. A Bloom filter of 4 bytes a bucket,
// small enough to stay in the processor's cache, answers most absent names
// without touching the buckets. About 30 bytes a name for names of 6 to 30
// characters.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "FenwardenRules/SiteLists/LargeTableAllocator.h"

namespace fenwarden {

class DomainSet {
public:
    // Names are stored with a one-byte length.
    static constexpr size_t longestName = 255;

    // Adds a name of 1 to longestName bytes; false when it was already there
    // or cannot be held (empty, too long, or beyond 4 GiB of long names).
    bool insert(std::string_view name);
    bool contains(std::string_view name) const;

    // Several names looked up together (a host and its parent domains) go in
    // three steps, so that their memory accesses overlap instead of following
    // one another: hash each and prefetch its filter block; ask the filter,
    // which also starts fetching the buckets of a name it does not rule out;
    // then look up the names the filter let through.
    uint64_t hashOf(std::string_view name) const;
    // The hash of label + "." + parent from the parent's hash: a name is
    // hashed label by label from the right, so a host and all its parent
    // domains are hashed in one pass over the host.
    uint64_t extendHash(uint64_t parentHash, std::string_view label) const;
    void prefetchFilter(uint64_t hash) const;
    bool mayContain(uint64_t hash) const;
    bool contains(std::string_view name, uint64_t hash) const;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }

    // Makes room for names totalling about this many bytes, so that reading a
    // large text does not rehash as it goes.
    void reserve(size_t nameBytes);
    // Returns room reserved but not used once a text has been read.
    void shrinkToFit();

    // Walks the names in no particular order.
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
        Iterator(const DomainSet* set, size_t bucket, size_t offset);
        void skipEmptyBuckets();

        const DomainSet* set = nullptr;
        size_t bucket = 0;
        size_t offset = 0;
    };
    Iterator begin() const;
    Iterator end() const;

    // Equal as sets: the same names, in any order.
    bool operator==(const DomainSet& other) const;

private:
    // One header byte (bit 7: an insertion found both its buckets full and
    // passed this one, so a lookup must go on to the next; bits 0-6: bytes in
    // use), then
    // entries back to back: a length byte and the name, or for a long name
    // the marker byte, its length and a 4-byte offset into longNames.
    struct alignas(64) Bucket {
        uint8_t header = 0;
        uint8_t data[63] = {};
    };

    // A split-block Bloom filter block: one bit set in each of its eight
    // words per name.
    struct alignas(32) FilterBlock {
        uint32_t words[8] = {};
    };

    static constexpr size_t bucketData = sizeof(Bucket::data);
    static constexpr size_t bucketsPerFilterBlock = 8;
    static constexpr size_t longestInlineName = 40;
    static constexpr uint8_t longNameMarker = 0xff;
    static constexpr size_t longNameEntry = 6;

    size_t firstBucket(uint64_t hash) const;
    size_t secondBucket(uint64_t hash) const;
    size_t nextBucket(size_t index) const { return index + 1 == buckets.size() ? 0 : index + 1; }
    size_t filterIndex(uint64_t hash) const;
    bool filterHolds(uint64_t hash) const;
    void addToFilter(uint64_t hash);
    std::string_view nameAt(const Bucket& bucket, size_t offset) const;
    static size_t entryLength(const Bucket& bucket, size_t offset);
    bool bucketHolds(const Bucket& bucket, std::string_view name) const;
    bool place(const uint8_t* entry, size_t length, uint64_t hash);
    bool placeAll(const std::vector<Bucket, LargeTableAllocator<Bucket>>& from);
    void rebuild(size_t bucketCount);
    static size_t bucketsFor(size_t entryBytes, double load);

    std::vector<Bucket, LargeTableAllocator<Bucket>> buckets;
    std::vector<FilterBlock, LargeTableAllocator<FilterBlock>> filter;
    std::vector<char> longNames;  // length byte and name, back to back
    size_t count = 0;
    size_t entryBytes = 0;
};

}  // namespace fenwarden
