/*
 * Builds networks in one normal form, tests whether one lies inside another and cuts networks out
 * of a larger one. Bytes and parsed text both end in the private constructor, which clears the
 * host bits; containment, equality and the hash rely on that. Subtraction splits a network into
 * halves until each piece is either untouched or wholly taken away.
 */
#include "FenwardenRules/Addresses/IPNetwork.h"

#include <algorithm>

#include "FenwardenRules/Addresses/ByteHash.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"

namespace fenwarden {

namespace {

void clearHostBits(std::span<uint8_t> bytes, int prefix) {
    for (size_t index = 0; index < bytes.size(); ++index) {
        int bitsKept = prefix - int(index) * 8;
        if (bitsKept >= 8) continue;
        bytes[index] &= bitsKept <= 0 ? 0 : uint8_t(0xff << (8 - bitsKept));
    }
}

}  // namespace

// Checks nothing itself: callers must pass at most 16 bytes and a prefix that fits them.
IPNetwork::IPNetwork(platform::ByteSpan bytes, int prefix) : size_(uint8_t(bytes.size())), prefix_(prefix) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    clearHostBits(std::span(bytes_.data(), size_), prefix_);
}

std::optional<IPNetwork> IPNetwork::fromBytes(platform::ByteSpan bytes, int prefix) {
    if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
    if (prefix < 0 || prefix > int(bytes.size()) * 8) return std::nullopt;
    return IPNetwork(bytes, prefix);
}

std::optional<IPNetwork> IPNetwork::fromAddress(std::string_view address) {
    if (auto ipv4 = IPv4::parse(address)) {
        const uint8_t bytes[] = {uint8_t(*ipv4 >> 24), uint8_t(*ipv4 >> 16), uint8_t(*ipv4 >> 8), uint8_t(*ipv4)};
        return IPNetwork(bytes, 32);
    }
    if (auto ipv6 = IPv6::parse(address)) return IPNetwork(*ipv6, 128);
    return std::nullopt;
}

std::string IPNetwork::address() const {
    if (v6()) return IPv6::string(bytes());
    return IPv4::string(platform::readBigEndian32(bytes_.data()));
}

std::string IPNetwork::description() const {
    if (isHost()) return address();
    return address() + "/" + std::to_string(prefix_);
}

bool IPNetwork::contains(const IPNetwork& other) const {
    if (other.prefix_ < prefix_ || other.size_ != size_) return false;
    size_t wholeBytes = size_t(prefix_) / 8;
    for (size_t index = 0; index < wholeBytes; ++index) {
        if (other.bytes_[index] != bytes_[index]) return false;
    }
    int remainingBits = prefix_ % 8;
    // Besides saving work, this return keeps a /128 from reading index 16, past the array.
    if (remainingBits == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - remainingBits));
    return (other.bytes_[wholeBytes] & mask) == bytes_[wholeBytes];
}

std::vector<IPNetwork> IPNetwork::subtracting(std::span<const IPNetwork> networks) const {
    std::vector<const IPNetwork*> overlapping;
    for (const auto& network : networks) overlapping.push_back(&network);
    return subtractingOverlapping(overlapping);
}

// Two CIDR networks overlap only when one contains the other, so keeping those
// two kinds keeps every network that takes something away.
std::vector<IPNetwork> IPNetwork::subtractingOverlapping(const std::vector<const IPNetwork*>& networks) const {
    std::vector<const IPNetwork*> kept;
    for (const auto* network : networks) {
        if (network->size_ != size_) continue;
        if (network->contains(*this)) return {};
        if (contains(*network)) kept.push_back(network);
    }
    if (kept.empty()) return {*this};
    // Something strictly inside this network is taken away, so it is no host
    // network and has two halves.
    auto result = half(false).subtractingOverlapping(kept);
    // Appending the upper half after the lower one is what keeps the result in ascending order.
    auto upper = half(true).subtractingOverlapping(kept);
    result.insert(result.end(), upper.begin(), upper.end());
    return result;
}

IPNetwork IPNetwork::half(bool upper) const {
    IPNetwork result(bytes(), prefix_ + 1);
    if (upper) result.bytes_[size_t(prefix_) / 8] |= uint8_t(0x80 >> (prefix_ % 8));
    return result;
}

}  // namespace fenwarden

size_t std::hash<fenwarden::IPNetwork>::operator()(const fenwarden::IPNetwork& network) const {
    return fenwarden::hashBytesAnd(network.bytes(), uint64_t(network.prefix()));
}
