/*
 * Reads the record length and the ClientHello random straight from fixed positions at the start of
 * a TLS stream. Both answer nothing when the bytes are too few or of another type.
 */
#include "FenwardenRules/Wire/TLSRecord.h"

#include <algorithm>

namespace fenwarden {
namespace {
constexpr uint8_t handshakeContentType = 22;
constexpr uint8_t clientHelloType = 1;
constexpr size_t recordHeaderLength = 5;
}  // namespace

namespace TLSRecord {

std::optional<size_t> firstLength(platform::ByteSpan data) {
    constexpr uint8_t majorVersion = 3;
    constexpr uint8_t highestMinorVersion = 4;
    if (data.size() < recordHeaderLength || data[0] != handshakeContentType || data[1] != majorVersion ||
        data[2] > highestMinorVersion)
        return std::nullopt;
    // The header alone is enough; the record's body may still be on its way. 16 03 01 02 00 gives
    // 512 + 5 = 517.
    return platform::readBigEndian16(&data[3]) + recordHeaderLength;
}

std::optional<Random> helloRandom(platform::ByteSpan data) {
    // Record header (5), handshake header (4) and version (2) come before the random.
    constexpr size_t randomOffset = 11;
    // Version, handshake header and random: a shorter first record could not contain the whole
    // random.
    constexpr size_t shortestRecord = 2 + 4 + 32;
    if (data.size() < randomOffset + std::tuple_size_v<Random> || data[0] != handshakeContentType ||
        data[5] != clientHelloType || platform::readBigEndian16(&data[3]) < shortestRecord)
        return std::nullopt;
    Random random;
    std::copy_n(data.begin() + randomOffset, random.size(), random.begin());
    return random;
}

}  // namespace TLSRecord
}  // namespace fenwarden
