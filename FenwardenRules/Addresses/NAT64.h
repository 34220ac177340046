#pragma once

// IPv4 addresses that a NAT64 gateway embedded in IPv6 addresses (RFC 6052),
// under the well-known prefix 64:ff9b::/96 or a prefix the system learned for
// the current network.

#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden::NAT64 {

struct Prefix {
    // The first length/8 bytes are the prefix; every byte after them is zero.
    std::array<uint8_t, 16> bytes{};
    // One of 32, 40, 48, 56, 64 or 96.
    int length = 96;

    // Nothing unless there are exactly 16 bytes and the length is one that
    // RFC 6052 allows; the bytes after the prefix are cleared.
    static std::optional<Prefix> fromBytes(platform::ByteSpan bytes, int length);

    bool operator==(const Prefix&) const = default;
};

// 64:ff9b::/96.
const Prefix& wellKnown();

// Answers the prefixes the system currently knows. It is called with the
// prefix cache's lock held and must not call back into NAT64.
using Reader = std::function<std::vector<Prefix>()>;

// Installs the reader (replacing any earlier one); the next lookup reads.
void readPrefixes(Reader reader);

// For the next 10 seconds every lookup asks the reader again.
void networkChanged();

// The IPv4 address embedded by the well-known prefix or, failing that, by the
// first learned prefix that matches; nothing when the address is not 16 bytes.
std::optional<uint32_t> embedded(platform::ByteSpan address);

// The IPv4 address embedded under one prefix: the prefix bytes must match
// and, below /96, the reserved "u" octet (byte 8) must be zero.
std::optional<uint32_t> embedded(platform::ByteSpan address, const Prefix& prefix);

}  // namespace fenwarden::NAT64

template <>
struct std::hash<fenwarden::NAT64::Prefix> {
    size_t operator()(const fenwarden::NAT64::Prefix& prefix) const noexcept;
};
