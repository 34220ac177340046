#pragma once

// Reads the country trees of the legacy GeoIP country files: a node is two
// 3-byte little-endian records (bit 0, bit 1 of the address); a record at or
// above `leafBase` is a leaf naming the country id record − leafBase, any
// other record is the index of the next node.

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden::geoipbuild {

inline constexpr uint32_t leafBase = 16776960;

template <typename Key>
struct CountryRange {
    Key start = 0;
    uint32_t id = 0;
    bool operator==(const CountryRange&) const = default;
};

// The IPv4 tree to depth 32, neighbours of one id merged; none when a record
// points past the file or the tree runs deeper than its addresses.
std::optional<std::vector<CountryRange<uint32_t>>> readIPv4Tree(platform::ByteSpan file);

// The IPv6 tree cut at depth 64 (the first 8 bytes of the address): a subtree
// below that depth answers with its lowest leaf. Neighbours merged.
std::optional<std::vector<CountryRange<uint64_t>>> readIPv6Tree(platform::ByteSpan file);

}  // namespace fenwarden::geoipbuild
