#pragma once

// An IPv4 or IPv6 network: address bytes with every bit after the prefix
// cleared, so 10.1.2.3/8 and 10.0.0.0/8 are the same network. A host route is
// the network whose prefix covers the whole address. The bytes are held
// inline: a network is made, copied and compared without the heap, as the
// hooks of new flows and DNS answers do many times a second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

class IPNetwork {
public:
    // Nothing unless there are 4 or 16 bytes and 0 <= prefix <= 8 * count.
    static std::optional<IPNetwork> fromBytes(platform::ByteSpan bytes, int prefix);
    // The host network of a bare IPv4 or IPv6 address; "a/len" text and
    // anything else that is not an address give nothing.
    static std::optional<IPNetwork> fromAddress(std::string_view address);

    platform::ByteSpan bytes() const { return {bytes_.data(), size_}; }
    int prefix() const { return prefix_; }

    bool v6() const { return size_ == 16; }
    int bits() const { return int(size_) * 8; }
    bool isHost() const { return prefix_ == bits(); }

    // The network address as text.
    std::string address() const;
    // The address alone for a host network, else "address/prefix".
    std::string description() const;

    // Whether the other network lies inside this one (a network contains itself).
    bool contains(const IPNetwork& other) const;

    // What remains of this network without the given ones: the fewest blocks
    // along the halving of this network, in ascending address order.
    std::vector<IPNetwork> subtracting(std::span<const IPNetwork> networks) const;

    // The bytes compare as two words: a call of memcmp for each comparison
    // showed in profiles of the route tables.
    bool operator==(const IPNetwork& other) const {
        return prefix_ == other.prefix_ && size_ == other.size_ && word(0) == other.word(0) &&
               word(1) == other.word(1);
    }

private:
    IPNetwork(platform::ByteSpan bytes, int prefix);

    std::vector<IPNetwork> subtractingOverlapping(const std::vector<const IPNetwork*>& networks) const;
    IPNetwork half(bool upper) const;
    uint64_t word(size_t index) const {
        uint64_t value;
        std::memcpy(&value, bytes_.data() + index * 8, sizeof value);
        return value;
    }

    // The bytes past `size_` stay 0, so equal networks compare equal whole.
    std::array<uint8_t, 16> bytes_{};
    uint8_t size_ = 0;
    int prefix_ = 0;
};

}  // namespace fenwarden

// Not noexcept on purpose: the standard library then keeps each key's hash
// in its node, so a look-up in a large table compares hashes before it
// compares networks, and a rehash never hashes again.
template <>
struct std::hash<fenwarden::IPNetwork> {
    size_t operator()(const fenwarden::IPNetwork& network) const;
};
