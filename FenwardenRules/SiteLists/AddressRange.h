#pragma once

// Listed address ranges: closed ranges of IPv4 values or of 128-bit IPv6
// values, read from "address" or "address/prefix" text, kept sorted and
// merged so that a lookup is one binary search.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FenwardenRules/Addresses/IPv6.h"

namespace fenwarden {

// A 128-bit IPv6 address as two big-endian halves; the defaulted order is the
// numeric order of the whole value.
struct Address6 {
    uint64_t hi = 0;  // bytes 0 to 7
    uint64_t lo = 0;  // bytes 8 to 15

    static Address6 fromBytes(const IPv6::Address& bytes);
    IPv6::Address bytes() const;

    auto operator<=>(const Address6&) const = default;
};

template <typename Address>
struct ClosedRange {
    Address lower{};
    Address upper{};

    bool operator==(const ClosedRange&) const = default;
};

using IPv4Range = ClosedRange<uint32_t>;
using IPv6Range = ClosedRange<Address6>;

// One CIDR block of a listed range, as text and prefix length.
struct AddressBlock {
    std::string address;
    int prefix = 0;

    bool operator==(const AddressBlock&) const = default;
};

namespace AddressRanges {

// "address" or "address/prefix" with the prefix 8 to 32 for IPv4 or 16 to 128
// for IPv6 (a missing prefix covers the single address); IPv4 is tried first.
struct Reading {
    std::variant<IPv4Range, IPv6Range> range;
    // Within 127.0.0.0/8 or 0.0.0.0/8, or written with the address :: or ::1:
    // ranges that would only ever list the machine itself or nothing.
    bool loopbackOrUnspecified = false;
};
std::optional<Reading> read(std::string_view text);

// Sorts by lower bound and merges overlapping and adjacent ranges; a range
// that ends at the highest address absorbs every range after it.
void sortAndMerge(std::vector<IPv4Range>& ranges);
void sortAndMerge(std::vector<IPv6Range>& ranges);

// Binary search of sorted, merged ranges.
bool contains(const std::vector<IPv4Range>& ranges, uint32_t address);
bool contains(const std::vector<IPv6Range>& ranges, Address6 address);

// Each range cut into the fewest CIDR blocks, lowest first.
void appendBlocks(const std::vector<IPv4Range>& ranges, std::vector<AddressBlock>& blocks);
void appendBlocks(const std::vector<IPv6Range>& ranges, std::vector<AddressBlock>& blocks);

}  // namespace AddressRanges

}  // namespace fenwarden
