/*
 * Recovers the IPv4 address that a NAT64 prefix embeds in an IPv6 address. The calls without a
 * prefix go to one shared NAT64PrefixCache, while the overload that takes a prefix does the
 * extraction from its arguments alone.
 */
#include "FenwardenRules/Addresses/NAT64.h"

#include <algorithm>

#include "FenwardenRules/Addresses/ByteHash.h"
#include "FenwardenRules/Addresses/NAT64PrefixCache.h"

namespace fenwarden::NAT64 {

namespace {

bool isAllowedLength(int length) {
    return length == 32 || length == 40 || length == 48 || length == 56 || length == 64 || length == 96;
}

// Byte 8 of an embedding address carries bits 64 to 71, which RFC 6052
// reserves; the IPv4 bytes step over it.
constexpr size_t reservedByte = 8;

}  // namespace

// Allowed lengths are all whole bytes, so length / 8 is exact. Input bytes after the prefix are
// not copied.
std::optional<Prefix> Prefix::fromBytes(platform::ByteSpan bytes, int length) {
    if (bytes.size() != 16 || !isAllowedLength(length)) return std::nullopt;
    Prefix prefix;
    prefix.length = length;
    std::copy_n(bytes.begin(), length / 8, prefix.bytes.begin());
    return prefix;
}

const Prefix& wellKnown() {
    static const Prefix prefix{{0x00, 0x64, 0xff, 0x9b}, 96};
    return prefix;
}

void readPrefixes(Reader reader) { NAT64PrefixCache::shared().readPrefixes(std::move(reader)); }

void networkChanged() { NAT64PrefixCache::shared().networkChanged(); }

std::optional<uint32_t> embedded(platform::ByteSpan address) {
    return NAT64PrefixCache::shared().embedded(address);
}

// A /40 prefix fills bytes 0 to 4, so the IPv4 address sits in bytes 5, 6, 7 and 9. With /64 it
// sits in bytes 9 to 12.
std::optional<uint32_t> embedded(platform::ByteSpan address, const Prefix& prefix) {
    if (address.size() != 16) return std::nullopt;
    size_t prefixBytes = size_t(prefix.length) / 8;
    if (!std::equal(prefix.bytes.begin(), prefix.bytes.begin() + prefixBytes, address.begin())) {
        return std::nullopt;
    }
    // Must come before the reserved byte test: in a /96, byte 8 is part of the prefix and was
    // compared above.
    if (prefix.length == 96) return platform::readBigEndian32(&address[12]);
    if (address[reservedByte] != 0) return std::nullopt;
    uint32_t ipv4 = 0;
    size_t position = prefixBytes;
    for (int taken = 0; taken < 4; ++taken, ++position) {
        if (position == reservedByte) ++position;
        ipv4 = (ipv4 << 8) | address[position];
    }
    return ipv4;
}

}  // namespace fenwarden::NAT64

size_t std::hash<fenwarden::NAT64::Prefix>::operator()(const fenwarden::NAT64::Prefix& prefix) const noexcept {
    return fenwarden::hashBytesAnd(prefix.bytes, uint64_t(prefix.length));
}
