#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Takes bytes handed over piece by piece; answers false once it can take no more.
using ByteSink = std::function<bool(ByteSpan)>;

inline ByteSpan asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, two digits a byte, no separator.
std::string hexText(ByteSpan bytes);
// Reads hexadecimal of either case; empty on an odd length or a non-digit.
std::optional<Bytes> fromHex(std::string_view text);

// Standard base64 with padding.
std::string base64Encode(ByteSpan bytes);
// Strict standard base64 (padding required, no white space); empty on error.
std::optional<Bytes> base64Decode(std::string_view text);

// Big-endian readers; the caller guarantees the bytes are there.
inline uint16_t readBigEndian16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t readBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void appendBigEndian16(Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}
inline void appendBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// Cryptographically random bytes from getrandom(2).
Bytes randomBytes(size_t count);
void fillRandom(std::span<uint8_t> out);

}  // namespace platform
