#pragma once

// An IPv4 or IPv6 network: address bytes with every bit after the prefix
// cleared, so 10.1.2.3/8 and 10.0.0.0/8 are the same network. A host route is
// the network whose prefix covers the whole address.

#include <cstddef>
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

    const platform::Bytes& bytes() const { return bytes_; }
    int prefix() const { return prefix_; }

    bool v6() const { return bytes_.size() == 16; }
    int bits() const { return int(bytes_.size()) * 8; }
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

    bool operator==(const IPNetwork&) const = default;

private:
    IPNetwork(platform::Bytes bytes, int prefix);

    std::vector<IPNetwork> subtractingOverlapping(const std::vector<const IPNetwork*>& networks) const;
    IPNetwork half(bool upper) const;

    platform::Bytes bytes_;
    int prefix_ = 0;
};

}  // namespace fenwarden

// Not noexcept on purpose: the standard library then keeps each key's hash
// in its node, so a look-up in a large table compares hashes before it reads
// the heap bytes of another network.
template <>
struct std::hash<fenwarden::IPNetwork> {
    size_t operator()(const fenwarden::IPNetwork& network) const;
};
