/*
 * Converts bytes to and from hexadecimal and base64 text, and fills buffers from the kernel's
 * random source. The decoders are strict: one bad character or a wrong length gives no result
 * instead of a partial one. Both encoders reserve the exact output size beforehand.
 */
#include "Platform/Data/Bytes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t notADigit = -1;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return notADigit;
}

// Builds the inverse of the alphabet at compile time, with notADigit for bytes outside it.
// Indexing goes through uint8_t because a plain char may be negative.
constexpr std::array<int8_t, 256> makeBase64Values() {
    std::array<int8_t, 256> values{};
    for (auto& value : values) value = notADigit;
    for (int i = 0; i < 64; ++i) values[uint8_t(base64Alphabet[i])] = int8_t(i);
    return values;
}
constexpr auto base64Values = makeBase64Values();

}  // namespace

std::string hexText(ByteSpan bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(hexDigits[byte >> 4]);
        text.push_back(hexDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high == notADigit || low == notADigit) return std::nullopt;
        bytes.push_back(uint8_t((high << 4) | low));
    }
    return bytes;
}

std::string base64Encode(ByteSpan bytes) {
    std::string text;
    // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3) {
        uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        // Takes 6 bits at a time from the top: "Man" is 0x4d616e, which splits into 19, 22, 5, 46
        // and gives "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(base64Alphabet[(group >> shift) & 0x3f]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero: "M" gives 0x4d0000, digits 19 and 16, so "TQ==".
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
        text.push_back(base64Alphabet[(group >> 18) & 0x3f]);
        text.push_back(base64Alphabet[(group >> 12) & 0x3f]);
        text.push_back(rest == 2 ? base64Alphabet[(group >> 6) & 0x3f] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' count as padding; one anywhere else is looked up as a digit and
    // refused.
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    const size_t digits = text.size() - padding;
    uint32_t group = 0;
    for (size_t i = 0; i < digits; ++i) {
        int8_t value = base64Values[uint8_t(text[i])];
        if (value == notADigit) return std::nullopt;
        group = (group << 6) | uint32_t(value);
        if (i % 4 == 3) {
            bytes.push_back(uint8_t(group >> 16));
            bytes.push_back(uint8_t(group >> 8));
            bytes.push_back(uint8_t(group));
            group = 0;
        }
    }
    // Two digits left 12 bits, of which the top 8 are the byte: "TQ==" gives 0x4d0, and shifting
    // by 4 leaves 0x4d. Three digits left 18 bits, hence the shifts by 10 and 2.
    if (padding == 2) {
        bytes.push_back(uint8_t(group >> 4));
    } else if (padding == 1) {
        bytes.push_back(uint8_t(group >> 10));
        bytes.push_back(uint8_t(group >> 2));
    }
    return bytes;
}

void fillRandom(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from `filled`; an
        // interrupted call is simply repeated.
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's random source nothing secret can be made safely.
            std::abort();
        }
        filled += size_t(got);
    }
}

Bytes randomBytes(size_t count) {
    Bytes bytes(count);
    fillRandom(bytes);
    return bytes;
}

}  // namespace platform
