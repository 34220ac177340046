#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Data/Bytes.h"

namespace platform {

// Audit tokens name the process behind a flow. A token is 32 bytes: eight
// unsigned 32-bit words in host byte order. The words the system reads are
// word 1 (the effective user id), word 5 (the process id) and word 7 (the
// process-id version, which tells a process from a later one with the same id).
// Flows carry tokens as plain bytes of any length; only a 32-byte token is read.
struct AuditToken {
    static constexpr size_t length = 32;
    static constexpr size_t effectiveUserIDWord = 1;
    static constexpr size_t effectiveGroupIDWord = 2;
    static constexpr size_t realUserIDWord = 3;
    static constexpr size_t realGroupIDWord = 4;
    static constexpr size_t processIDWord = 5;
    static constexpr size_t processIDVersionWord = 7;

    // A token with the three words set and the others zero.
    static Bytes make(uint32_t effectiveUserID, int32_t processID, uint32_t processIDVersion);
    // A token with every word a process has here; words 0 and 6 stay zero.
    struct Words {
        uint32_t effectiveUserID = 0;
        uint32_t effectiveGroupID = 0;
        uint32_t realUserID = 0;
        uint32_t realGroupID = 0;
        int32_t processID = 0;
        uint32_t processIDVersion = 0;
    };
    static Bytes make(const Words& words);

    // Word `index` (0 to 7) of a 32-byte token; nothing for any other length or index.
    static std::optional<uint32_t> word(ByteSpan token, size_t index);
    static std::optional<uint32_t> effectiveUserID(ByteSpan token);
    static std::optional<int32_t> processID(ByteSpan token);
    static std::optional<uint32_t> processIDVersion(ByteSpan token);
};

}  // namespace platform
