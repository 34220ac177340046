#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

// FNV-1a over the byte count, each byte and one trailing number: the hash of
// the small address values (networks, NAT64 prefixes) that serve as keys.
inline size_t hashBytesAnd(platform::ByteSpan bytes, uint64_t trailing) {
    uint64_t hash = 0xcbf29ce484222325ull;
    auto feed = [&hash](uint64_t value) {
        hash ^= value;
        hash *= 0x100000001b3ull;
    };
    feed(bytes.size());
    for (uint8_t byte : bytes) feed(byte);
    feed(trailing);
    return size_t(hash);
}

}  // namespace fenwarden
