#pragma once

// What the provider's data steps read from a flow's first outbound bytes and
// how they ask for more: shared by the naming, carried, proxy and own-probe
// steps.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "FenwardenRules/Wire/HostSniffer.h"
#include "FenwardenRules/Wire/TLSRecord.h"
#include "Platform/ContentFilter/NEFilterDataVerdict.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden::flowbytes {

// A first chunk this long or longer is never peeked again.
inline constexpr size_t repeekSize = HostSniffer::examinedBytes;

// Shows the stream again from its start, up to `repeekSize` bytes.
inline platform::NEFilterDataVerdict repeek() {
    return platform::NEFilterDataVerdict(0, repeekSize);
}

// An unfinished hello or HTTP head that a re-peek may complete.
inline bool needsMore(platform::ByteSpan bytes) {
    return bytes.size() < repeekSize && HostSniffer::needsMore(bytes);
}

inline std::optional<platform::Bytes> helloRandom(platform::ByteSpan bytes) {
    const auto random = TLSRecord::helloRandom(bytes);
    if (!random) return std::nullopt;
    return platform::Bytes(random->begin(), random->end());
}

// Where the bytes end in the flow's stream, as the site steps count it; a
// host's offset near the top of its range stays at the largest count.
inline int64_t dataEnd(uint64_t offset, size_t count) {
    constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (offset >= most || count >= most - offset) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(offset + count);
}

}  // namespace fenwarden::flowbytes
