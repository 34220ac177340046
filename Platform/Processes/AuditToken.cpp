/*
 * Converts between process facts and the 32-byte token by copying 32-bit words in host byte order.
 * Writing and reading share the header's word indexes, so a value that make stores comes back
 * unchanged from its reader.
 */
#include "Platform/Processes/AuditToken.h"

#include <cstring>

namespace platform {

namespace {

void writeWord(Bytes& token, size_t index, uint32_t value) {
    // memcpy because the bytes need not be aligned for a uint32_t. Word 5 fills bytes 20 to 23;
    // the caller keeps the index below 8.
    std::memcpy(token.data() + index * sizeof(uint32_t), &value, sizeof(uint32_t));
}

}  // namespace

Bytes AuditToken::make(uint32_t effectiveUserID, int32_t processID, uint32_t processIDVersion) {
    return make(Words{.effectiveUserID = effectiveUserID, .processID = processID, .processIDVersion = processIDVersion});
}

Bytes AuditToken::make(const Words& words) {
    Bytes token(length, 0);
    writeWord(token, effectiveUserIDWord, words.effectiveUserID);
    writeWord(token, effectiveGroupIDWord, words.effectiveGroupID);
    writeWord(token, realUserIDWord, words.realUserID);
    writeWord(token, realGroupIDWord, words.realGroupID);
    writeWord(token, processIDWord, static_cast<uint32_t>(words.processID));
    writeWord(token, processIDVersionWord, words.processIDVersion);
    return token;
}

std::optional<uint32_t> AuditToken::word(ByteSpan token, size_t index) {
    // With 32 / 4 = 8 words, index 7 reads bytes 28 to 31 and index 8 is refused.
    if (token.size() != length || index >= length / sizeof(uint32_t)) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, token.data() + index * sizeof(uint32_t), sizeof(uint32_t));
    return value;
}

std::optional<uint32_t> AuditToken::effectiveUserID(ByteSpan token) {
    return word(token, effectiveUserIDWord);
}

std::optional<int32_t> AuditToken::processID(ByteSpan token) {
    auto value = word(token, processIDWord);
    if (!value) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<uint32_t> AuditToken::processIDVersion(ByteSpan token) {
    return word(token, processIDVersionWord);
}

}  // namespace platform
