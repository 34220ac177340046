#pragma once

// Two facts of a TLS stream's first bytes.

#include <array>
#include <cstdint>
#include <optional>

#include "Platform/Data/Bytes.h"

namespace fenwarden::TLSRecord {

// The largest TLS record, header included (16384 + 2048 + 5).
inline constexpr size_t most = 18437;

using Random = std::array<uint8_t, 32>;

// Length of the first handshake record (header included) of TLS 1.0 to 1.3.
std::optional<size_t> firstLength(platform::ByteSpan data);
// The 32-byte random of a ClientHello at the start of a handshake record.
std::optional<Random> helloRandom(platform::ByteSpan data);

}  // namespace fenwarden::TLSRecord
